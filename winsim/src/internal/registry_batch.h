// A run of registry changes made as one transaction of the machine's store, for the areas that
// write many values at once (the installer's product registration).
#pragma once

#include <memory>

namespace winsim::detail {

// While a batch lives, the Reg* calls of this thread write into one transaction, which reaches
// the store, and the machine's other processes, when the batch ends. Each call stays atomic on
// its own: one that fails leaves nothing behind, as with a transaction of its own. The store is
// held for this thread meanwhile, so a batch never spans a call that may wait for another thread
// (a UI handler). Batches inside a batch join it.
class RegistryBatch {
 public:
  RegistryBatch();
  ~RegistryBatch();
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace winsim::detail
