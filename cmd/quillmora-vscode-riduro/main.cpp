// Entry point of the server; the bridge itself lives in internal/api.
#include <cstdio>

int main() {
  std::fputs("quillmora-vscode-riduro: bridge not built yet\n", stderr);
  return 1;
}
