#!/bin/sh
# A server certificate for NAME, signed by a test root that only this container trusts, and NAME
# resolving to ADDRESS here.
#   certificate.sh DIR NAME ADDRESS  ->  DIR/NAME.pem, DIR/NAME.key (DIR/root.pem made once)
set -eu
dir=$1 name=$2 address=$3
mkdir -p "$dir"
cd "$dir"
# P-256 keys: made at once, where RSA keys cost a busy machine seconds.
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
if [ ! -f root.pem ]; then
    openssl req -x509 $key -days 2 -subj /CN=QuillmarenContainerRoot -keyout root.key -out root.pem \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
    # OpenSSL's default file and curl's bundle are both this one.
    cat root.pem >>/etc/ssl/certs/ca-certificates.crt
fi
printf 'subjectAltName=DNS:%s\n' "$name" >"$name.ext"
openssl req $key -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" 2>/dev/null
openssl x509 -req -in "$name.csr" -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile "$name.ext" \
    -out "$name.pem" 2>/dev/null
rm -f "$name.csr" "$name.ext"
printf '%s %s\n' "$address" "$name" >>/etc/hosts
