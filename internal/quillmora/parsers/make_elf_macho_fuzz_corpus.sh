#!/bin/sh
# Remakes the ELF and Mach-O seeds of the DetectAndParse fuzz target (needs
# clang-16, lld-14 and llvm-14): small objects and shared libraries of both
# ELF classes and byte orders, thin Mach-O objects and an executable, and a
# fat file of two of them.
set -e
here=$(cd "$(dirname "$0")" && pwd)/detect_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/t.c" <<'C'
int counter = 3;
extern int other(void);
int visible(int y) { return other() + y + counter; }
int main(void) { return visible(1); }
C
echo 'int other(void) { return 7; }' > "$tmp/o.c"
echo 'void binder(void) __asm__("dyld_stub_binder"); void binder(void) {}' > "$tmp/sys.c"

cc -c -Os -o "$here/elf-x86_64.o" "$tmp/t.c"
for t in i386 mips powerpc64; do
  clang-16 -target $t-linux-gnu -c -fPIC -Os -o "$tmp/t-$t.o" "$tmp/t.c"
  clang-16 -target $t-linux-gnu -c -fPIC -Os -o "$tmp/o-$t.o" "$tmp/o.c"
  ld.lld-14 -shared -soname libo.so -o "$tmp/libo-$t.so" "$tmp/o-$t.o"
  ld.lld-14 -shared -s -o "$here/elf-$t.so" "$tmp/t-$t.o" "$tmp/libo-$t.so"
done

clang-16 -target i386-apple-macos10.7 -c -Os -o "$here/macho-i386.o" "$tmp/t.c"
clang-16 -target x86_64-apple-macos11 -c -Os -o "$tmp/t64.o" "$tmp/t.c"
clang-16 -target x86_64-apple-macos11 -c -Os -o "$tmp/o64.o" "$tmp/o.c"
clang-16 -target x86_64-apple-macos11 -c -Os -o "$tmp/sys.o" "$tmp/sys.c"
mac="-arch x86_64 -platform_version macos 11.0 11.0"
ld64.lld-14 -dylib $mac -install_name /usr/lib/libo.dylib -o "$tmp/libo.dylib" "$tmp/o64.o"
ld64.lld-14 -dylib $mac -install_name /usr/lib/libSystem.B.dylib -o "$tmp/libSystem.dylib" "$tmp/sys.o"
ld64.lld-14 -execute $mac -e _main -o "$here/macho-x86_64" "$tmp/t64.o" "$tmp/libo.dylib" "$tmp/libSystem.dylib"
llvm-lipo-14 -create "$here/macho-i386.o" "$tmp/t64.o" -output "$here/macho-fat"
