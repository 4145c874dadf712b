# Sourced by smtp.sh and imap.sh: makes the test certificate authorities and server
# certificates under $1/mail-certs once. Only ca.pem is trusted (through SSL_CERT_FILE);
# rogue-ca signs a certificate that must not verify, and wronghost.pem names another host.
mail_certs() {
  local dir="$1/mail-certs"
  [ -f "$dir/done" ] && return 0
  mkdir -p "$dir"
  (
    cd "$dir"
    for ca in ca rogue-ca; do
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$ca.key" -out "$ca.pem" \
        -subj "/CN=corvane test $ca" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    done
    issue() {  # name, signing ca, subjectAltName
      openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
      printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    }
    issue server ca "IP:127.0.0.9,IP:127.0.0.10,DNS:localhost"
    issue rogue rogue-ca "IP:127.0.0.9,IP:127.0.0.10,IP:127.0.0.11,DNS:localhost"
    issue wronghost ca "DNS:mail.invalid"
    chmod 644 ./*.pem ./*.key
  )
  touch "$dir/done"
}
