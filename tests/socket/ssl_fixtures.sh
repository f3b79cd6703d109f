#!/usr/bin/env bash
# Makes the certificates the TLS tests load, with the system's openssl, and what
# `openssl x509` prints about them (the expected values):
#   ca.pem/ca.key           a root CA
#   server.pem              subject C=PL, O=Rostvin Test, OU=Updates, CN=www.example.test,
#                           alternative names DNS www.example.test, *.files.example.test and
#                           IP 127.0.0.1, serial 0x1234, valid from 2020-01-02 03:04:05
#                           (UTCTime) to 2051-06-07 08:09:10 (GeneralizedTime)
#   server.key              its key, encrypted with the pass phrase "s3cret"
#   server-plain.key        the same key unencrypted
#   revoked.pem/.key        another server certificate of the CA, revoked in crl.pem
#   crl.pem                 the CA's CRL; crldir/ holds a copy
#   capath/                 a CA folder (ca.pem under its hash name)
#   cnonly.pem              CN=*.wild.test without alternative names
#   cnsan.pem               CN=cn.example.test with the DNS alternative name san.example.test
#   bad.pem                 a file that is no PEM at all
#   other.key               a key that belongs to no certificate here
#   names-*.pem             certificates of the CA for server-plain.key whose names are built
#                           byte by byte (name_certs.py: control and NUL bytes, non-ASCII
#                           names, every string type)
#   *.txt                   openssl's own view of server.pem
#   ssl_fixtures.sh OUTDIR
set -euo pipefail
out=${1:?output folder}
here=$(cd "$(dirname "$0")" && pwd)
stamp=$out/.made
# made once per version of this script and of name_certs.py
if [ -f "$stamp" ] && [ "$stamp" -nt "$here/ssl_fixtures.sh" ] &&
  [ "$stamp" -nt "$here/../name_certs.py" ]; then exit 0; fi
rm -rf "$out"
mkdir -p "$out/ca-db/new" "$out/capath" "$out/crldir"
cd "$out"
export OPENSSL_CONF=/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/C=PL/O=Rostvin Test/CN=Rostvin Test Root" 2>/dev/null
cp ca.pem "capath/$(openssl x509 -noout -hash -in ca.pem).0"

: >ca-db/index.txt
cat >ca.cnf <<EOF
[ca]
default_ca = testca
[testca]
dir = $out/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir/new
certificate = $out/ca.pem
private_key = $out/ca.key
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = sha256
default_crl_days = 3650
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = digitalSignature, keyEncipherment
subjectAltName = DNS:www.example.test, DNS:*.files.example.test, IP:127.0.0.1
EOF
echo 1234 >ca-db/serial
echo 01 >ca-db/crlnumber

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server-plain.key 2>/dev/null
openssl pkey -in server-plain.key -aes256 -passout pass:s3cret -out server.key
openssl req -new -key server-plain.key -out server.csr \
  -subj "/C=PL/O=Rostvin Test/OU=Updates/CN=www.example.test"
openssl ca -batch -config ca.cnf -in server.csr -out server.pem -notext -extensions server_ext \
  -startdate 200102030405Z -enddate 20510607080910Z 2>/dev/null

openssl req -newkey rsa:2048 -nodes -keyout revoked.key -out revoked.csr \
  -subj "/CN=revoked.example.test" 2>/dev/null
openssl ca -batch -config ca.cnf -in revoked.csr -out revoked.pem -notext -days 3650 2>/dev/null
openssl ca -config ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -out crl.pem 2>/dev/null
cp crl.pem crldir/ca.crl

openssl req -x509 -newkey rsa:2048 -nodes -keyout cnonly.key -out cnonly.pem -days 3650 \
  -subj "/CN=*.wild.test" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout cnsan.key -out cnsan.pem -days 3650 \
  -subj "/CN=cn.example.test" -addext "subjectAltName=DNS:san.example.test" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null
echo "this is not a certificate" >bad.pem
python3 "$here/../name_certs.py" "$out"

x() { openssl x509 -in server.pem -noout "$@"; }
x -subject -nameopt compat | sed 's/^subject=//' >subject.txt
x -issuer -nameopt compat | sed 's/^issuer=//' >issuer.txt
x -serial | sed 's/^serial=//' >serial.txt
x -fingerprint -sha1 | sed 's/^.*Fingerprint=//' >sha1.txt
x -startdate | sed 's/^notBefore=//' >notbefore.txt
x -enddate | sed 's/^notAfter=//' >notafter.txt
x -ext subjectAltName | tail -n +2 | sed 's/^ *//' >san.txt
x -ext basicConstraints | tail -n +2 | sed 's/^ *//' >basic.txt
x -ext keyUsage | tail -n +2 | sed 's/^ *//' >keyusage.txt
openssl x509 -in server.pem -noout -text -nameopt compat >rawtext.txt
touch "$stamp"
