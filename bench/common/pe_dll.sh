# The benchmarks' PE32+ DLL, cross-built with mingw-w64: 4,096 exports,
# 16,000 imports from 8 DLLs, 15,000 text resources under 30 types, a
# 4,000-string table, a version resource and a manifest. Source it, then
#
#   bench_dll DIR      # makes DIR/big.dll (needs x86_64-w64-mingw32-gcc)
bench_dll() {
  local work=$1
  python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
nexp, nimp, nres, dlls = 4096, 16000, 15000, 8
with open(f"{work}/big.c", "w") as f:
    for d in range(dlls):
        for i in range(nimp // dlls):
            f.write(f"int imp{d}_{i}(int);\n")
    for d in range(dlls):
        # Every import is used, so the linker keeps every thunk.
        f.write(f"__declspec(dllexport) int use_{d}(int x) {{ int s = 0;\n")
        for i in range(nimp // dlls):
            f.write(f" s += imp{d}_{i}(x);\n")
        f.write(" return s; }\n")
    for i in range(nexp - dlls):
        f.write(f"__declspec(dllexport) int export_function_{i:05d}(int x) {{ return x + {i}; }}\n")
for d in range(dlls):
    with open(f"{work}/imp{d}.def", "w") as f:
        f.write(f"LIBRARY imported_library_{d}.dll\nEXPORTS\n")
        for i in range(nimp // dlls):
            f.write(f"imp{d}_{i}\n")
with open(f"{work}/big.rc", "w") as f:
    f.write('1 24 "app.manifest"\n')
    f.write('1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 5,6,7,8\nBEGIN\n BLOCK "StringFileInfo"\n BEGIN\n'
            '  BLOCK "040904b0"\n  BEGIN\n   VALUE "CompanyName", "Bench"\n   VALUE "ProductVersion", "5.6.7.8"\n'
            '  END\n END\n BLOCK "VarFileInfo"\n BEGIN\n  VALUE "Translation", 0x409, 1200\n END\nEND\n')
    f.write("STRINGTABLE\nBEGIN\n")
    for i in range(4000):
        f.write(f'  {i + 1} "string number {i} of the benchmark table"\n')
    f.write("END\n")
    for i in range(nres):
        f.write(f'{i + 100} {1000 + i // 500} {{ "resource payload text number {i}\\0" }}\n')
with open(f"{work}/app.manifest", "w") as f:
    f.write('<?xml version="1.0"?>\n<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"/>\n')
PY
  (
    cd "$work"
    for d in 0 1 2 3 4 5 6 7; do x86_64-w64-mingw32-dlltool -d "imp$d.def" -l "libimp$d.a"; done
    x86_64-w64-mingw32-windres big.rc -O coff -o big_res.o
    x86_64-w64-mingw32-gcc -shared -O1 -s -o big.dll big.c big_res.o -L. \
      -limp0 -limp1 -limp2 -limp3 -limp4 -limp5 -limp6 -limp7
  )
}
