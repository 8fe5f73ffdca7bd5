// The signature scan with and without the rows of one family, and over
// windows packed with that family's magics.
//
//   BM_LibrariesScan/F   256 MiB of the machine's shared libraries
//                        (/usr/lib/x86_64-linux-gnu, files over 64 KiB in
//                        name order, repeated to the size) in the tool's
//                        33 MiB windows; F = 0 the whole catalogue, F = 1
//                        without the boot and kernel rows, F = 2 without
//                        the bootloader and vendor firmware rows, F = 3
//                        without the executable, image and cryptographic
//                        rows
//   BM_MixedScan/F       the same over the 1 GiB mixed document of
//                        rodizova_scan_bench (run it once with
//                        --keep-corpus; left out when the file is missing)
//   BM_PackedWindow/M/W  a window of W MiB holding one magic of the family
//                        every 8 bytes (M = 0 boot, 1 kernel, 2 bootloader
//                        and router firmware, 3 vendor firmware, 4
//                        executables, 5 images and documents, 6
//                        cryptographic), the whole
//                        catalogue scanning it: time per byte stays flat as
//                        W doubles
//
//   rodizova_family_bench [--libs=PATH] [--mixed=PATH] [benchmark flags]
//
// The libraries corpus (default /tmp/quillmora-rodizova-libs.bin) is made
// when it does not have 256 MiB and kept for the next run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/rodizova/scanner.h"

namespace {

using quillmora::kit::Bytes;
namespace rz = quillmora::rodizova;

constexpr size_t kLibs = size_t{256} << 20;
constexpr size_t kWindow = 34603008;
constexpr size_t kStep = 33554432;
std::string g_libs = "/tmp/quillmora-rodizova-libs.bin";
std::string g_mixed = "/tmp/quillmora-rodizova-bench.bin";

const std::vector<std::string> kBootRows = {"efigpt", "mbr", "uefi_pi_volume", "uefi_capsule", "pchrom", "dmg",
                                            "qnx_ifs"};
const std::vector<std::string> kKernelRows = {"copyright",      "wind_kernel",       "vxworks_symtab",
                                              "ecos",           "linux_kernel",      "linux_boot_image",
                                              "linux_arm_zimage", "linux_arm64_boot_image", "pcapng",
                                              "pjl",            "srecord",           "srecord_generic"};

const std::vector<std::string> kFirmwareRows = {
    "uimage", "packimg", "uboot", "trx", "tplink", "tplink_rtos", "dlob", "arcadyan", "chk", "seama", "cfe",
    "jboot_arm", "jboot_stag", "jboot_sch2", "binhdr", "autel", "android_sparse", "dtb", "android_bootimg",
    "dlink_tlv", "dlke", "shrs", "dkbs", "dms", "encfw", "encrpted_img", "wince", "mh01", "csman", "dxbc",
    "matter_ota", "rtk", "dpapi", "qcow"};

const std::vector<std::string> kExecImageCryptoRows = {
    "elf", "pe", "png", "jpeg", "bmp", "gif", "svg", "riff", "pdf", "aes_sbox", "aes_forward_table",
    "aes_reverse_table", "aes_rcon", "aes_acceleration_table", "rsa", "openssl", "gpg_signed", "pem_certificate",
    "pem_public_key", "pem_private_key", "pkcs_der_hash", "luks", "crc32", "sha256", "md5"};

const Bytes& Libraries() {
  static const Bytes data = [] {
    Bytes d;
    std::error_code ec;
    if (std::filesystem::file_size(g_libs, ec) == kLibs) {
      std::ifstream in(g_libs, std::ios::binary);
      d.resize(kLibs);
      in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(kLibs));
      return d;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             "/usr/lib/x86_64-linux-gnu", std::filesystem::directory_options::skip_permission_denied, ec)) {
      if (e.is_regular_file(ec) && !e.is_symlink(ec) && e.path().string().find(".so") != std::string::npos &&
          e.file_size(ec) > 65536 && e.path().parent_path().parent_path() != "/usr/lib") {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    while (d.size() < kLibs && !files.empty()) {
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        d.insert(d.end(), b.begin(), b.end());
        if (d.size() >= kLibs) break;
      }
    }
    d.resize(kLibs);
    std::ofstream out(g_libs, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    return d;
  }();
  return data;
}

rz::Scanner ScannerWithout(const std::vector<std::string>& rows) {
  rz::ScanOptions o;
  o.Exclude = rows;
  return std::move(*rz::NewWithOptions(o));
}

const Bytes& Mixed() {
  static const Bytes data = [] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(g_mixed, ec);
    Bytes d(ec ? 0 : static_cast<size_t>(n));
    std::ifstream in(g_mixed, std::ios::binary);
    in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
    return d;
  }();
  return data;
}

void ScanWindows(benchmark::State& state, const Bytes& d) {
  std::vector<std::string> off;
  if (state.range(0) == 1) {
    off = kBootRows;
    off.insert(off.end(), kKernelRows.begin(), kKernelRows.end());
  } else if (state.range(0) == 2) {
    off = kFirmwareRows;
  } else if (state.range(0) == 3) {
    off = kExecImageCryptoRows;
  }
  static const char* const kLabels[] = {"whole catalogue", "without boot and kernel rows",
                                       "without bootloader and vendor firmware rows",
                                       "without executable, image and cryptographic rows"};
  state.SetLabel(kLabels[state.range(0)]);
  const rz::Scanner scanner = ScannerWithout(off);
  size_t hits = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < d.size(); at += kStep) {
      const size_t n = std::min(kWindow, d.size() - at);
      hits += scanner.Scan(quillmora::kit::ByteView(d.data() + at, n)).size();
    }
  }
  state.counters["hits"] = static_cast<double>(hits / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
void BM_LibrariesScan(benchmark::State& state) { ScanWindows(state, Libraries()); }
BENCHMARK(BM_LibrariesScan)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_MixedScan(benchmark::State& state) {
  if (Mixed().empty()) {
    state.SkipWithError("no mixed corpus (run rodizova_scan_bench --keep-corpus first)");
    return;
  }
  ScanWindows(state, Mixed());
}
BENCHMARK(BM_MixedScan)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<Bytes> Magics(int family) {
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  if (family == 0) {
    return {b("\x55\xAA" "EFI PART"), b("_FVH"), Bytes{0x5A, 0xA5, 0xF0, 0x0F}, b("koly"),
            Bytes{0xEB, 0x7E, 0xFF, 0x00, 0x01, 0x00}, Bytes{0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40}};
  }
  if (family == 2) {
    return {Bytes{0x27, 0x05, 0x19, 0x56}, b("HDR0"), b("*#$^"), b("U-Boot 1"), b("CFE1CFE1"), b("U2ND"),
            Bytes{0x5E, 0xA3, 0xA4, 0x17, 0x00, 0x00}, Bytes{0x24, 0x21, 0x00, 0x02}, Bytes{0x04, 0x04, 0x24, 0x2B},
            Bytes{0x00, 0x14, 0x2F, 0xC0}, Bytes{0x00, 0xD5, 0x08, 0x00}, b("OKLI")};
  }
  if (family == 4) {
    return {b("\x7F" "ELF"), Bytes{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00}};
  }
  if (family == 5) {
    return {b("\x89PNG\r\n\x1A\n"), Bytes{0xFF, 0xD8, 0xFF, 0xE1}, b("BM"), b("GIF89a"), b("<svg "), b("RIFF"),
            b("%PDF-1.")};
  }
  if (family == 6) {
    return {Bytes{0x63, 0x7C, 0x77, 0x7B, 0xF2, 0x6B, 0x6F, 0xC5}, Bytes{0x84, 0x8C, 0x03}, b("Salted__"),
            b("-----BEGIN CERTIFICATE-----"), b("LUKS\xBA\xBE"), b("-----BEGIN PRIVATE KEY-----"),
            Bytes{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36}};
  }
  if (family == 3) {
    return {b("ANDROID!"), Bytes{0xD0, 0x0D, 0xFE, 0xED}, Bytes{0x3A, 0xFF, 0x26, 0xED}, b("SHRS"), b("_dkbs_"),
            b("0><1"), b("MH01"), b("DXBC"), b("B000FF\n"), Bytes{0x64, 0x80, 0x19, 0x40}, b(std::string_view("ECC0101\0", 8)),
            b("DLK6E8202001")};
  }
  return {b("Copyrigh"), b("WIND ver"), b("Linux ve"), b("\x1B%-12345"), b("S0060000"), Bytes{0x0A, 0x0D, 0x0D, 0x0A},
          Bytes{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, Bytes{0x18, 0x28, 0x6F, 0x01}};
}

// The family's magics, complete where they are longer than 8 bytes (the
// rest of such a magic overwrites the start of the next slot).
Bytes Packed(int family, size_t n) {
  std::vector<Bytes> full = Magics(family);
  if (family == 0) full[0] = Bytes{0x55, 0xAA, 'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  if (family == 4) full[1] = Bytes{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  if (family == 5) {
    full[0] = Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R'};
  }
  if (family == 1) {
    full[1] = Bytes{'W', 'I', 'N', 'D', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n', ' '};
    full[2] = Bytes{'L', 'i', 'n', 'u', 'x', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n', ' '};
    full[3] = Bytes{0x1B, '%', '-', '1', '2', '3', '4', '5', 'X', '@', 'P', 'J', 'L'};
    full[4] = Bytes{'S', '0', '0', '6', '0', '0', '0', '0', '4', '8', '4', '4', '5', '2', '1', 'B'};
  }
  Bytes d(n, 0x20);
  size_t k = 0;
  for (size_t at = 0; at + 32 <= n; at += 8, ++k) {
    const Bytes& m = full[k % full.size()];
    std::copy(m.begin(), m.end(), d.begin() + static_cast<ptrdiff_t>(at));
  }
  return d;
}

void BM_PackedWindow(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const Bytes d = Packed(family, static_cast<size_t>(state.range(1)) << 20);
  static const char* const kLabels[] = {"boot magics every 8 bytes", "kernel magics every 8 bytes",
                                       "bootloader magics every 8 bytes", "vendor firmware magics every 8 bytes",
                                       "executable magics every 8 bytes", "image magics every 8 bytes",
                                       "cryptographic magics every 8 bytes"};
  state.SetLabel(kLabels[family]);
  const rz::Scanner scanner = rz::New();
  size_t hits = 0;
  for (auto _ : state) hits += scanner.Scan(d).size();
  state.counters["hits"] = static_cast<double>(hits / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_PackedWindow)
    ->Args({0, 8})
    ->Args({0, 16})
    ->Args({0, 32})
    ->Args({1, 8})
    ->Args({1, 16})
    ->Args({1, 32})
    ->Args({2, 8})
    ->Args({2, 16})
    ->Args({2, 32})
    ->Args({3, 8})
    ->Args({3, 16})
    ->Args({3, 32})
    ->Args({4, 8})
    ->Args({4, 32})
    ->Args({5, 8})
    ->Args({5, 32})
    ->Args({6, 8})
    ->Args({6, 32})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--libs=", 0) == 0) {
      g_libs = a.substr(7);
    } else if (a.rfind("--mixed=", 0) == 0) {
      g_mixed = a.substr(8);
    } else {
      rest.push_back(argv[i]);
    }
  }
  return quillmora::bench::RunWithLoad(rest);
}
