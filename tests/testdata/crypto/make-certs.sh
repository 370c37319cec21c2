#!/usr/bin/env bash
# Makes the self-signed test certificates from the test keys beside this script (run once; results are committed).
set -euo pipefail
cd "$(dirname "$0")"
common=(-x509 -days 3650 -set_serial 0x00C0FFEE00112233445566778899AABB
  -addext "basicConstraints=critical,CA:TRUE,pathlen:2"
  -addext "keyUsage=critical,digitalSignature,keyCertSign,cRLSign"
  -addext "extendedKeyUsage=serverAuth,clientAuth,1.3.6.1.4.1.99999.1"
  -addext "subjectKeyIdentifier=hash"
  -addext "authorityKeyIdentifier=keyid:always"
  -addext "subjectAltName=DNS:example.test,DNS:*.example.test,IP:192.0.2.7,IP:2001:db8::1,email:ops@example.test,URI:https://example.test/a")
openssl req "${common[@]}" -key test-rsa2048.key.pem -sha256 -out cert-rsa.pem \
  -subj "/C=NZ/ST=Otago/L=Dunedin/O=Larkspan Test, Ltd./OU=Ops\\+Crypto/CN=rsa.example.test/emailAddress=ops@example.test"
openssl req "${common[@]}" -key test-p384.key.pem -sha384 -out cert-ec.pem \
  -subj "/DC=test/DC=example/O=Larkspan Test/CN=ec.example.test+serialNumber=42"
openssl req "${common[@]}" -key test-ed25519.key.pem -out cert-ed25519.pem \
  -subj "/CN= #lead and trail \\\\ <x>;y /O=Larkspan Test/2.5.4.65=pseudo"
openssl req -x509 -days 3650 -key test-rsa2048.key.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sha256 \
  -out cert-rsa-pss.pem -subj "/CN=pss.example.test"
for c in rsa ec ed25519 rsa-pss; do openssl x509 -in cert-$c.pem -noout -text -fingerprint -sha256 > cert-$c.txt; done
