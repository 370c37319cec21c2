// An independent JWS implementation on node's crypto module, for interoperability tests.
//   node node-jws.mjs sign            prints {alg: token} for every algorithm, signed with the test keys
//   node node-jws.mjs verify FILE     reads {alg: token} and prints {alg: true|false}
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.dirname(fileURLToPath(import.meta.url));
const secret = 'interop-test-secret';
const algorithms = {
  HS256: ['hmac', 'sha256'], HS384: ['hmac', 'sha384'], HS512: ['hmac', 'sha512'],
  RS256: ['rsa2048', 'sha256'], RS384: ['rsa2048', 'sha384'], RS512: ['rsa2048', 'sha512'],
  PS256: ['rsa2048', 'sha256', 32], PS384: ['rsa2048', 'sha384', 48], PS512: ['rsa2048', 'sha512', 64],
  ES256: ['p256', 'sha256'], ES384: ['p384', 'sha384'], ES512: ['p521', 'sha512'],
  EdDSA: ['ed25519', null], Ed25519: ['ed25519', null],
};
const b64u = (buf) => Buffer.from(buf).toString('base64url');
const key = (name, kind) => fs.readFileSync(path.join(dir, `test-${name}.${kind}.pem`), 'utf8');
const options = (alg, kind) => {
  const [name, , salt] = algorithms[alg];
  const o = { key: key(name, kind) };
  if (alg.startsWith('ES')) o.dsaEncoding = 'ieee-p1363';
  if (salt) Object.assign(o, { padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: salt });
  return o;
};

if (process.argv[2] === 'sign') {
  const out = {};
  for (const [alg, [name, hash]] of Object.entries(algorithms)) {
    const input = `${b64u(JSON.stringify({ typ: 'JWT', alg }))}.${b64u(JSON.stringify({ iss: 'node', n: 1 }))}`;
    const sig = name === 'hmac'
      ? crypto.createHmac(hash, secret).update(input).digest()
      : crypto.sign(hash, Buffer.from(input), options(alg, 'key'));
    out[alg] = `${input}.${b64u(sig)}`;
  }
  console.log(JSON.stringify(out, null, 2));
} else if (process.argv[2] === 'verify') {
  const tokens = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  const out = {};
  for (const [alg, token] of Object.entries(tokens)) {
    const [name, hash] = algorithms[alg];
    const [h, p, s] = token.split('.');
    const header = JSON.parse(Buffer.from(h, 'base64url').toString());
    const input = Buffer.from(`${h}.${p}`);
    const sig = Buffer.from(s, 'base64url');
    out[alg] = header.alg === alg && (name === 'hmac'
      ? crypto.timingSafeEqual(crypto.createHmac(hash, secret).update(input).digest(), sig)
      : crypto.verify(hash, input, options(alg, 'pub'), sig));
  }
  console.log(JSON.stringify(out));
}
