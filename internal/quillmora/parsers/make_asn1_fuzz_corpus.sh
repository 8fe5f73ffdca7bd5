#!/bin/sh
# Remakes the seeds of the ASN.1 tree and certificate listing fuzz target
# with openssl: a small certificate in DER and PEM (with alternative names,
# usages and extended usages), a key and a request in PEM, a PKCS#7 bundle
# of two certificates, and a few hand-made elements (indefinite and long
# lengths, high tag numbers, deep nesting).
set -e
here=$(cd "$(dirname "$0")" && pwd)/asn1_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$here"
printf '[req]\ndistinguished_name=dn\n[dn]\n' > "$tmp/req.cnf"
openssl genpkey -algorithm ED25519 -out "$tmp/ed.key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$here/ec-key.pem"
openssl req -x509 -new -config "$tmp/req.cnf" -key "$tmp/ed.key" -subj '/C=ZZ/O=Seed/CN=seed.example' -days 3650 \
  -set_serial 0x0102 -addext 'subjectAltName=DNS:seed.example,IP:192.0.2.1,email:s@example.com' \
  -addext 'keyUsage=critical,digitalSignature,decipherOnly' -addext 'extendedKeyUsage=serverAuth,ipsecTunnel' \
  -addext 'basicConstraints=critical,CA:TRUE' -out "$here/cert.pem"
openssl x509 -in "$here/cert.pem" -outform DER -out "$here/cert.der"
openssl req -x509 -new -config "$tmp/req.cnf" -key "$here/ec-key.pem" -subj '/CN=two' -days 3650 -out "$tmp/two.pem"
openssl req -new -config "$tmp/req.cnf" -key "$here/ec-key.pem" -subj '/CN=request' -out "$here/request.pem"
cat "$here/cert.pem" "$tmp/two.pem" > "$tmp/both.pem"
openssl crl2pkcs7 -nocrl -certfile "$tmp/both.pem" -outform DER -out "$here/bundle.p7b"
# SEQUENCE { [0] { INTEGER }, high tag 200, OCTET STRING in long form, OID }
printf '\060\025\240\003\002\001\005\037\201\110\001\101\004\201\003abc\006\003\125\004\003' > "$here/elements.der"
# Indefinite length inside, and a truncated element after a good one.
printf '\060\200\005\000\000\000' > "$here/indefinite.der"
printf '\005\000\004\005A' > "$here/truncated.der"
# Forty levels of SEQUENCE.
python3 -c "
import sys
b = b'\x05\x00'
for _ in range(40): b = bytes([0x30, len(b)]) + b if len(b) < 128 else bytes([0x30, 0x81, len(b)]) + b
sys.stdout.buffer.write(b)" > "$here/deep.der"
