// Folder listings over FindFirstFileW, in the machine's order.
#include "winsim/filesystem.h"

#include "winsim/errors.h"
#include "winsim/files.h"

namespace winsim::filesystem {

namespace detail {

struct DirectoryStream {
  HANDLE find = INVALID_HANDLE_VALUE;
  path folder;
  directory_entry entry;
  ~DirectoryStream() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

}  // namespace detail

namespace {

bool IsDot(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }

void SetEntry(detail::DirectoryStream& s, const WIN32_FIND_DATAW& fd) {
  file_type t = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? directory_file : regular_file;
  file_type lt = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? symlink_file : t;
  s.entry = directory_entry(s.folder / path(fd.cFileName), file_status(t), file_status(lt));
}

}  // namespace

file_status directory_entry::status(std::error_code& ec) const noexcept {
  ec.clear();
  if (!status_known(status_)) status_ = filesystem::status(path_, ec);
  return status_;
}
file_status directory_entry::status() const {
  if (!status_known(status_)) status_ = filesystem::status(path_);
  return status_;
}
file_status directory_entry::symlink_status(std::error_code& ec) const noexcept {
  ec.clear();
  if (!status_known(symlinkStatus_)) symlinkStatus_ = filesystem::symlink_status(path_, ec);
  return symlinkStatus_;
}
file_status directory_entry::symlink_status() const {
  if (!status_known(symlinkStatus_)) symlinkStatus_ = filesystem::symlink_status(path_);
  return symlinkStatus_;
}

directory_iterator::directory_iterator(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  auto s = std::make_shared<detail::DirectoryStream>();
  s->folder = p;
  WIN32_FIND_DATAW fd;
  s->find = FindFirstFileW((p / path(L"*")).c_str(), &fd);
  if (s->find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty drive root lists nothing at all.
    if (e != ERROR_FILE_NOT_FOUND) ec = make_windows_error(e);
    return;
  }
  for (;;) {
    if (!IsDot(fd.cFileName)) {
      SetEntry(*s, fd);
      state_ = s;
      return;
    }
    if (!FindNextFileW(s->find, &fd)) {
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_FILES) ec = make_windows_error(e);
      return;
    }
  }
}

directory_iterator::directory_iterator(const path& p) {
  std::error_code ec;
  *this = directory_iterator(p, ec);
  if (ec) throw filesystem_error("directory_iterator::directory_iterator", p, ec);
}

directory_iterator::reference directory_iterator::operator*() const { return state_->entry; }

directory_iterator& directory_iterator::increment(std::error_code& ec) noexcept {
  ec.clear();
  if (!state_) return *this;
  WIN32_FIND_DATAW fd;
  for (;;) {
    if (!FindNextFileW(state_->find, &fd)) {
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_FILES) ec = make_windows_error(e);
      state_.reset();
      return *this;
    }
    if (!IsDot(fd.cFileName)) {
      SetEntry(*state_, fd);
      return *this;
    }
  }
}

directory_iterator& directory_iterator::operator++() {
  std::error_code ec;
  path folder = state_ ? state_->folder : path();
  increment(ec);
  if (ec) throw filesystem_error("directory_iterator::operator++", folder, ec);
  return *this;
}

// ---- Recursive ----

recursive_directory_iterator::recursive_directory_iterator(const path& p, std::error_code& ec) noexcept {
  directory_iterator first(p, ec);
  if (ec || first == directory_iterator()) return;
  state_ = std::make_shared<State>();
  state_->stack.push_back(first);
}

recursive_directory_iterator::recursive_directory_iterator(const path& p) {
  std::error_code ec;
  *this = recursive_directory_iterator(p, ec);
  if (ec) throw filesystem_error("recursive_directory_iterator::recursive_directory_iterator", p, ec);
}

recursive_directory_iterator& recursive_directory_iterator::increment(std::error_code& ec) noexcept {
  ec.clear();
  if (!state_) return *this;
  const directory_entry& cur = *state_->stack.back();
  bool descend = !state_->noPush && is_directory(cur.status()) && !is_symlink(cur.symlink_status());
  state_->noPush = false;
  if (descend) {
    directory_iterator child(cur.path(), ec);
    if (ec) return *this;
    if (child != directory_iterator()) {
      state_->stack.push_back(child);
      return *this;
    }
  }
  while (!state_->stack.empty()) {
    state_->stack.back().increment(ec);
    if (ec) return *this;
    if (state_->stack.back() != directory_iterator()) return *this;
    state_->stack.pop_back();
  }
  state_.reset();
  return *this;
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  std::error_code ec;
  path at = state_ ? (*this)->path() : path();
  increment(ec);
  if (ec) throw filesystem_error("recursive_directory_iterator::operator++", at, ec);
  return *this;
}

void recursive_directory_iterator::pop() {
  if (!state_) return;
  state_->stack.pop_back();
  std::error_code ec;
  while (!state_->stack.empty()) {
    state_->stack.back().increment(ec);
    if (ec) throw filesystem_error("recursive_directory_iterator::pop", path(), ec);
    if (state_->stack.back() != directory_iterator()) return;
    state_->stack.pop_back();
  }
  state_.reset();
}

}  // namespace winsim::filesystem
