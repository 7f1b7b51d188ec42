#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# As root it uses apt-get; otherwise it names what to install and fails.
set -euo pipefail

packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev libasio-dev
  libspdlog-dev libfmt-dev liburiparser-dev libgtest-dev cmake g++ make pkg-config openssl clang-format
  ca-certificates iproute2 clang libclang-rt-14-dev)
for option in "$@"; do
  case "$option" in
    --with-browser) packages+=(chromium) ;;
    # A loopback capture, for the benchmark that splits round trips by who took the time.
    --with-capture) packages+=(tcpdump) ;;
    *) echo "unknown option: $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
