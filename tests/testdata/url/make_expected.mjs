// Writes expected.json: what node's built-in WHATWG URL class makes of every input in corpus.json.
// An entry is an input string or an [input, base] pair. Each case records the URL's accessors
// (`url`) and, for inputs without a base, the "url.parse" operation's result (`result`) or its
// failure message (`error`). Run: node make_expected.mjs
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const corpus = JSON.parse(fs.readFileSync(path.join(here, 'corpus.json'), 'utf8'));

const accessors = (url) => ({
  href: url.href, protocol: url.protocol, username: url.username, password: url.password, host: url.host,
  hostname: url.hostname, port: url.port, pathname: url.pathname, search: url.search, hash: url.hash, origin: url.origin,
});

function relative([input, base]) {
  try {
    return { input, base, url: accessors(new URL(input, base)) };
  } catch (e) {
    return { input, base, error: 'Invalid URL' };
  }
}

function describe(input) {
  if (Array.isArray(input)) return relative(input);
  let url;
  try {
    url = new URL(input.trim());
  } catch (e) {
    return { input, error: 'Invalid URL' };
  }
  let username, password;
  try {
    username = decodeURIComponent(url.username);
    password = decodeURIComponent(url.password);
  } catch (e) {
    return { input, url: accessors(url), error: 'URI malformed' };
  }
  const query = {};
  for (const [name, value] of url.searchParams) {
    if (Object.prototype.hasOwnProperty.call(query, name)) {
      query[name] = Array.isArray(query[name]) ? [...query[name], value] : [query[name], value];
    } else {
      Object.defineProperty(query, name, { value, enumerable: true, writable: true, configurable: true });
    }
  }
  return {
    input,
    url: accessors(url),
    result: {
      href: url.href, protocol: url.protocol, username, password, host: url.host, hostname: url.hostname,
      port: url.port, pathname: url.pathname, search: url.search, hash: url.hash, origin: url.origin, query,
    },
  };
}

const out = corpus.map(describe);
fs.writeFileSync(path.join(here, 'expected.json'), JSON.stringify({ node: process.version, cases: out }, null, 2) + '\n');
console.log(`${out.length} cases, ${out.filter((c) => c.error).length} failures`);
