#!/bin/sh
# Generates the development build's code-signing lab into OUTDIR (never committed): the maker's root and leaf
# (with the maker's key usage KEY_USAGE_OID), a leaf without that usage, a listed and an unlisted library
# vendor under the same root, a foreign root with a leaf that claims the maker's usage, and a maker's leaf that
# the root's CRL (root.crl) revokes. root.sha256 holds the SHA-256 of the root's DER encoding and
# revoked.serials the serial of the revoked leaf, both of which the build pins.
# Usage: make-lab-ca.sh OUTDIR KEY_USAGE_OID
set -eu
out=$1
usage=$2
mkdir -p "$out"
cd "$out"
umask 077

root() {  # name subject
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
        -days 3650 -subj "$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}

leaf() {  # name subject issuer extendedKeyUsage
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "$2" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 -sha256 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

root root "/O=Ombrel/CN=Ombrel Lab Code Signing Root"
leaf maker "/O=Ombrel/CN=Ombrel Lab Code Signing" root "codeSigning,$usage"
leaf without-usage "/O=Ombrel/CN=Ombrel Lab Without Maker Usage" root codeSigning
leaf vendor "/O=The Qt Company Oy/CN=Lab Library Vendor" root codeSigning
leaf unlisted-vendor "/O=Unlisted Tools Ltd/CN=Lab Unlisted Vendor" root codeSigning
root foreign-root "/O=Ombrel/CN=Foreign Lab Root"
leaf foreign-maker "/O=Ombrel/CN=Foreign Lab Maker" foreign-root "codeSigning,$usage"
leaf revoked "/O=Ombrel/CN=Ombrel Lab Revoked Signing" root "codeSigning,$usage"

# The root's CRL, revoking the last leaf.
: > index.txt
echo 01 > crlnumber
cat > ca.cnf <<CONF
[ca]
default_ca = lab
[lab]
database = index.txt
crlnumber = crlnumber
certificate = root.pem
private_key = root.key
default_md = sha256
default_crl_days = 3650
CONF
openssl ca -config ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -out root.crl 2>/dev/null

openssl x509 -in root.pem -outform DER | openssl dgst -sha256 -r | cut -c1-64 > root.sha256
# The revoked serials the build pins beside the root's digest.
openssl x509 -in revoked.pem -noout -serial | cut -d= -f2 > revoked.serials
chmod 0644 ./*.pem root.crl root.sha256 revoked.serials
