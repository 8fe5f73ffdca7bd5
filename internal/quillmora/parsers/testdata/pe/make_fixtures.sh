#!/usr/bin/env bash
# Makes the PE fixtures of the parser tests: two DLLs cross-built with
# mingw-w64 (Debian packages gcc-mingw-w64-x86-64 and gcc-mingw-w64-i686,
# too heavy to install for every test run), one PE32+ and one PE32, with
#   - exports by name, one by ordinal only, and a data export;
#   - imports from KERNEL32.dll and msvcrt.dll by name, and from a made-up
#     ext.dll by name and by ordinal;
#   - resources: a version resource, a string table, a manifest, RCDATA
#     text, a named type with a named entry, and one name in three
#     languages.
# The tests compare the parser's tree with objdump -x and -p of these files.
#
#   internal/quillmora/parsers/testdata/pe/make_fixtures.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

cat >lib.c <<'C'
#include <windows.h>
int ext_by_name(int);
int ext_by_ordinal(int);
__declspec(dllexport) int alpha(int x) { return x + 1; }
__declspec(dllexport) int beta(int x) { return (int)GetTickCount() + x; }
__declspec(dllexport) int gamma_v = 7;
__declspec(dllexport) int uses_ext(int x) { return ext_by_name(x) + ext_by_ordinal(x); }
int hidden(int x) { return x * 5; }
C
cat >lib.def <<'D'
EXPORTS
alpha @1
beta @2
gamma_v @3 DATA
uses_ext @4
hidden @9 NONAME
D
cat >ext.def <<'D'
LIBRARY ext.dll
EXPORTS
ext_by_name @3
ext_by_ordinal @7 NONAME
D
cat >app.manifest <<'M'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity name="Quillmora.Fixture" version="1.2.3.4" type="win32"/>
</assembly>
M
cat >res.rc <<'R'
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
FILEFLAGSMASK 0x3f
FILEFLAGS 0x0
FILEOS 0x40004
FILETYPE 0x2
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Quillmora Fixtures"
      VALUE "FileDescription", "PE parser fixture"
      VALUE "ProductVersion", "5.6.7.8"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
STRINGTABLE
BEGIN
  1 "first string"
  5 "fifth string"
  17 "second block"
END
1 24 "app.manifest"
2 RCDATA { "plain text payload\0" }
LANGUAGE 0x07, 0x01
3 RCDATA { "German text\0" }
LANGUAGE 0x09, 0x02
3 RCDATA { "British text\0" }
LANGUAGE 0x09, 0x01
3 RCDATA { "American text\0" }
NAMEDENTRY NAMEDTYPE { "named payload\0" }
R

build() {  # build TRIPLE OUT
  "$1-dlltool" -d ext.def -l "libext-$1.a"
  "$1-windres" res.rc -O coff -o "res-$1.o"
  "$1-gcc" -shared -O2 -s -o "$2" lib.c lib.def "res-$1.o" -L. -l"ext-$1" -Wl,--no-insert-timestamp
}
build x86_64-w64-mingw32 "$HERE/pe64.dll"
build i686-w64-mingw32 "$HERE/pe32.dll"
ls -l "$HERE"/*.dll
