#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian 12 packages.
# Idempotent and non-interactive; safe to run on every CI start.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang lld libclang-rt-14-dev
  # engine libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libfmt-dev libssl-dev libxxhash-dev libicu-dev
  libpcre2-dev libre2-dev libnghttp2-dev libsqlite3-dev libssh2-1-dev libpsl-dev
  libzstd-dev libarchive-dev libmaxminddb-dev libmimalloc-dev
  # desktop application libraries
  libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real peers the tests drive
  curl nghttp2-client socat ncat microsocks dante-server python3 python3-yaml procps iproute2 knot-dnsutils openssl ca-certificates
  python3-dnspython libldns-dev dnsmasq-base unbound nghttp2-server iperf3 python3-websockets wrk python3-h2
  tinyproxy stunnel4 openssh-server openssh-client dnsperf gnutls-bin nginx-light age sqlite3 nghttp2-proxy
  iputils-ping tcpdump
  # the desktop window under a private X server, its web UI in headless Chromium
  xvfb xauth x11-utils xdotool imagemagick chromium
  # the page inside the application's own WebKitGTK window, over WebDriver
  webkit2gtk-driver
  # a window manager's close request (WM_DELETE_WINDOW), sent by the window test
  python3-xlib
  protobuf-compiler mmdb-bin p7zip-full
  # the session store's Secret Service, and a private keyring for its tests
  libsecret-1-dev gnome-keyring libsecret-tools dbus-bin
  # system integration: desktop proxy settings, TUN rights, launch at login, tray icons
  libcap-dev libcap2-bin pkexec gsettings-desktop-schemas dconf-gsettings-backend dconf-cli libkf5config-bin
  glib-networking python3-gi python3-dbus desktop-file-utils icoutils xclip dbus-x11 dbus-daemon xdg-utils
  # the own TLS engine: the independent crypto fixture
  python3-cryptography
  # NTP peer of the clock tests (run with -x, never setting the clock)
  chrony
  # the public keys of generated WireGuard and REALITY keys are checked with wg pubkey
  wireguard-tools
  # WireGuard: wireguard-go on a TUN is the tests' peer (the kernel module is not available here)
  wireguard-go
  # OpenVPN: LZO1X for the data channel's compression framing; openvpn and
  # easy-rsa are the tests' server and PKI
  liblzo2-dev openvpn easy-rsa
  # Shadowsocks ciphers: libsodium (XChaCha20, HChaCha20, Poly1305), nettle (RC4 where OpenSSL's legacy provider is missing)
  libsodium-dev
  # Hysteria 2 realm: coturn as the STUN server; MASQUE: URI template cases
  coturn python3-uritemplate
  # sudoku key forms: the test checks them with an independent Ed25519 library
  python3-nacl
  nettle-dev
  # Shadowsocks: the session-cipher vector fixture
  python3-pycryptodome
  # Shadowsocks peers of the tests and benchmark
  shadowsocks-libev
  simple-obfs
  shadowsocks-v2ray-plugin
  # BLAKE3: the reference C sources (compiled into the engine) and b3sum, the tests' oracle
  librust-blake3-dev
  b3sum
  # browser ClientHello profiles: decoded captures of our hellos, and the Firefox reference capture
  tshark
  firefox-esr
  # Shadowsocks: AES-GCM-SIV on libgcrypt
  libgcrypt20-dev
  # lwIP: its source package is unpacked below, dpkg-source does that
  dpkg-dev xz-utils
  # the own TLS engine's certificate compression (zlib; brotli is listed above)
  zlib1g-dev
  # Trojan: the peer of the trojan outbound tests (server, client and forward modes)
  trojan
  # The updater's tests sign their manifests and artefacts with the minisign CLI
  minisign
  # ECH with firefox-esr: the test root goes into its profile's certificate store
  libnss3-tools
  # zstd certificate compression: the zstd tool reads and writes the frames of the tests
  zstd
  # gun: the gRPC echo server and client the gun transport is tested against
  python3-grpcio
  # QUIC: GnuTLS for the QUIC crypto back end (ngtcp2 and nghttp3 are built from source below)
  libgnutls28-dev
  # QUIC: Debian's ngtcp2 example server and client (gtlsserver, gtlsclient), the tests' peers
  ngtcp2-server ngtcp2-client
  # Snell: the fixture's Argon2id; kcptun: its peer binaries and Snappy for the compression layer
  python3-argon2 kcptun libsnappy-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# lwIP for the user-space TUN stacks: compiled from Debian's source package
# (CMake's VELTRANE_LWIP_DIR points at the link below), never its binary.
LWIP_SRC=/usr/local/src/veltrane-lwip
if [ ! -f "$LWIP_SRC/lwip/src/core/tcp_in.c" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  $SUDO apt-get update -q
  $SUDO mkdir -p "$LWIP_SRC"
  (cd "$LWIP_SRC" && $SUDO apt-get source -q lwip)
  dir=$(cd "$LWIP_SRC" && ls -d lwip-*/ | sort | tail -n 1)
  $SUDO ln -sfn "${dir%/}" "$LWIP_SRC/lwip"
fi
# ngtcp2 and nghttp3 for the QUIC and HTTP/3 layers: Debian's source packages
# with the patches in third_party/patches/<name>/, static libraries in a
# private prefix (CMake's VELTRANE_QUIC_PREFIX). The stamp holds the hash of
# the patches, so a changed patch rebuilds and an unchanged one costs nothing.
QUIC_PREFIX=/opt/veltrane-quic
QUIC_PATCHES="$(cd "$(dirname "$0")/.." && pwd)/third_party/patches"
quic_stamp=$( (echo ngtcp2-0.12.1 nghttp3-0.8.0; find "$QUIC_PATCHES" -name '*.patch' | sort | xargs -r cat) | sha256sum | cut -d' ' -f1)
if [ "$(cat "$QUIC_PREFIX/.stamp" 2>/dev/null)" != "$quic_stamp" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -q
  fi
  work=$(mktemp -d)
  (
    cd "$work"
    apt-get source -q ngtcp2 nghttp3 >/dev/null || { $SUDO apt-get update -q && apt-get source -q ngtcp2 nghttp3 >/dev/null; }
    $SUDO rm -rf "$QUIC_PREFIX"
    for name in ngtcp2 nghttp3; do
      src=$(ls -d "$name"-*/ | sort | tail -n 1)
      for p in "$QUIC_PATCHES/$name"/*.patch; do
        [ -f "$p" ] && patch -d "$src" -p1 -s --forward < "$p"
      done
      extra=()
      if [ "$name" = ngtcp2 ]; then extra=(-DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF); fi
      cmake -S "$src" -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON \
        -DENABLE_LIB_ONLY=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$QUIC_PREFIX" "${extra[@]}" >/dev/null
      cmake --build "build-$name" -j3 >/dev/null
      $SUDO cmake --install "build-$name" >/dev/null
    done
    echo "$quic_stamp" | $SUDO tee "$QUIC_PREFIX/.stamp" >/dev/null
  )
  rm -rf "$work"
fi
# Daemons that start on install; tests start their own.
if command -v systemctl >/dev/null 2>&1; then
  for svc in danted unbound tinyproxy stunnel4 ssh nginx chrony shadowsocks-libev trojan ngtcp2d nghttpx; do $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; done
fi
echo "dependencies installed"
