#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ clang-16 libclang-rt-16-dev cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libre2-dev libssl-dev openssl
  zlib1g-dev liblzma-dev libzstd-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libmpg123-dev
  xxd binutils gzip zip unzip coreutils diffutils grep curl
  binutils-multiarch libc6-arm64-cross libc6-armel-cross libc6-mips-cross libc6-mipsel-cross
  squashfs-tools sox lame
  imagemagick qpdf bzip2 xz-utils
  ripgrep bc foremost
  openssh-client gnupg
  pngcheck libjpeg-turbo-progs libimage-exiftool-perl
  cpio p7zip-full gcab arj genisoimage dpkg cryptsetup-bin
  lld-14 llvm-14
  binutils-aarch64-linux-gnu shim-unsigned systemd-boot-efi
  sqlite3 python3-olefile libgsf-bin libtiff-tools wireshark-common tcpdump
  zstd lz4 lzop ncompress dosfstools ntfs-3g btrfs-progs genromfs mtd-utils
  fdisk gdisk srecord ovmf
  u-boot-tools device-tree-compiler mkbootimg android-sdk-libsparse-utils qemu-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
