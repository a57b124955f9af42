// The undo journal of one installation session. Every step is written to a rollback script
// (C:\Config.Msi\<session>.rbs, named by the "InProgress" key) before the change it undoes, so that
// a session whose process dies half-way is rolled back by the machine's next session, as Windows
// Installer does with its own rollback scripts.
#pragma once

#include "store.h"

#include "winsim/windows.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace winsim::msi {

class Messenger;

class Journal {
 public:
  enum Kind { CreatedFile, ReplacedFile, RemovedFile, CreatedFolder, RemovedFolder, PendingRename, RegValue,
              CreatedKey, Registration };
  struct Step {
    Step(Kind k, std::wstring p, std::wstring b = L"") : kind(k), path(std::move(p)), backup(std::move(b)) {}
    Kind kind;
    std::wstring path, backup;
    HKEY root = nullptr;
    REGSAM view = 0;
    std::wstring name;
    bool hadValue = false;
    DWORD type = 0;
    std::vector<BYTE> data;
    std::optional<ProductRecord> product;
  };

  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() { Rollback(); }

  // Records a step before its change is made: undoing a change that did not happen is harmless.
  void Add(Step s);
  void Add(Kind kind, const std::wstring& path, const std::wstring& backup = L"") { Add(Step(kind, path, backup)); }

  // A file name for the backup of a replaced or removed file.
  std::wstring NewBackup();

  void Rollback();
  void Commit();

 private:
  void Open();
  void Undo(Step& s);
  void Clean();
  std::vector<Step> steps_;
  std::wstring folder_;  // the session's backups; its rollback script is folder_ + ".rbs"
  FILE* script_ = nullptr;
  unsigned n_ = 0;

  friend size_t RollBackInterruptedSessions(Messenger& ui);
};

// Plays back the rollback scripts that sessions which never ended left on the machine, and
// removes their staged files. Called with the machine's installation mutex held, so no session
// that owns them is still running. The number of scripts played back.
size_t RollBackInterruptedSessions(Messenger& ui);

}  // namespace winsim::msi
