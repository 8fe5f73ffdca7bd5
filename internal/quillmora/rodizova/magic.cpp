#include "quillmora/rodizova/magic.h"

namespace quillmora::rodizova {

std::vector<Signature> AllSignatures() {
  std::vector<Signature> rows;
  return rows;
}

}  // namespace quillmora::rodizova
