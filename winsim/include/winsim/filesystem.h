// Paths and file operations in the manner of Boost.Filesystem, on the machine's Windows paths.
// Paths parse as on Windows ("C:\a\b.txt", both separators); the operations go through the
// machine's file functions, so their statuses (files in use included) are Windows'.
// A trailing separator gives an empty filename, as std::filesystem does.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iosfwd>
#include <iterator>
#include <locale>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace winsim::filesystem {

class path {
 public:
  using value_type = wchar_t;
  using string_type = std::wstring;
  static constexpr value_type preferred_separator = L'\\';

  path() = default;
  path(const std::wstring& s) : s_(s) {}
  path(std::wstring&& s) : s_(std::move(s)) {}
  path(const wchar_t* s) : s_(s ? s : L"") {}
  path(const std::string& utf8);
  path(const char* utf8);

  path& operator=(const std::wstring& s) { s_ = s; return *this; }
  path& operator=(const wchar_t* s) { s_ = s ? s : L""; return *this; }
  path& operator=(const std::string& s) { return *this = path(s); }
  path& operator=(const char* s) { return *this = path(s); }

  path& operator/=(const path& p);
  path& append(const path& p) { return *this /= p; }
  path& operator+=(const path& p) { s_ += p.s_; return *this; }
  path& operator+=(const std::wstring& s) { s_ += s; return *this; }
  path& operator+=(const wchar_t* s) { s_ += s; return *this; }
  path& operator+=(wchar_t c) { s_ += c; return *this; }
  path& operator+=(const std::string& s) { return *this += path(s); }
  path& operator+=(const char* s) { return *this += path(s); }
  path& concat(const path& p) { return *this += p; }

  void clear() { s_.clear(); }
  path& make_preferred();
  // Drops the filename with its separator: "C:\dir\x.exe" gives "C:\dir", "C:\x.exe" gives "C:\".
  path& remove_filename();
  path& replace_filename(const path& p);
  path& replace_extension(const path& ext = path());
  void swap(path& other) noexcept { s_.swap(other.s_); }

  const std::wstring& native() const noexcept { return s_; }
  const wchar_t* c_str() const noexcept { return s_.c_str(); }
  const std::wstring& wstring() const { return s_; }
  std::string string() const;  // UTF-8
  std::string u8string() const { return string(); }
  std::wstring generic_wstring() const;
  std::string generic_string() const;
  operator std::wstring() const { return s_; }

  int compare(const path& p) const;

  path root_name() const;
  path root_directory() const;
  path root_path() const;
  path relative_path() const;
  path parent_path() const;
  path filename() const;
  path stem() const;
  path extension() const;

  bool empty() const noexcept { return s_.empty(); }
  bool has_root_name() const { return !root_name().empty(); }
  bool has_root_directory() const { return !root_directory().empty(); }
  bool has_root_path() const { return !root_path().empty(); }
  bool has_relative_path() const { return !relative_path().empty(); }
  bool has_parent_path() const { return !parent_path().empty(); }
  bool has_filename() const { return !filename().empty(); }
  bool has_stem() const { return !stem().empty(); }
  bool has_extension() const { return !extension().empty(); }
  bool is_absolute() const { return has_root_name() && has_root_directory(); }
  bool is_complete() const { return is_absolute(); }
  bool is_relative() const { return !is_absolute(); }

  path lexically_normal() const;
  path lexically_relative(const path& base) const;

  class iterator;
  using const_iterator = iterator;
  iterator begin() const;
  iterator end() const;

 private:
  size_t RootNameLength() const;
  size_t RelativeStart() const;
  std::vector<path> Elements() const;

  std::wstring s_;
};

class path::iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = path;
  using difference_type = std::ptrdiff_t;
  using pointer = const path*;
  using reference = const path&;

  iterator() = default;
  reference operator*() const { return (*elements_)[pos_]; }
  pointer operator->() const { return &(*elements_)[pos_]; }
  iterator& operator++() { ++pos_; return *this; }
  iterator operator++(int) { iterator t = *this; ++pos_; return t; }
  iterator& operator--() { --pos_; return *this; }
  iterator operator--(int) { iterator t = *this; --pos_; return t; }
  bool operator==(const iterator& o) const;
  bool operator!=(const iterator& o) const { return !(*this == o); }

 private:
  friend class path;
  std::shared_ptr<const std::vector<path>> elements_;
  size_t pos_ = 0;
};

path operator/(const path& a, const path& b);
inline bool operator==(const path& a, const path& b) { return a.compare(b) == 0; }
inline bool operator!=(const path& a, const path& b) { return a.compare(b) != 0; }
inline bool operator<(const path& a, const path& b) { return a.compare(b) < 0; }
inline bool operator<=(const path& a, const path& b) { return a.compare(b) <= 0; }
inline bool operator>(const path& a, const path& b) { return a.compare(b) > 0; }
inline bool operator>=(const path& a, const path& b) { return a.compare(b) >= 0; }
inline void swap(path& a, path& b) noexcept { a.swap(b); }
std::size_t hash_value(const path& p);
// Quoted, as the standard library writes paths.
std::ostream& operator<<(std::ostream& os, const path& p);
std::wostream& operator<<(std::wostream& os, const path& p);

// ---- Errors ----

// The category of Windows status codes; messages are the system's texts.
const std::error_category& windows_category();
inline std::error_code make_windows_error(unsigned code) { return std::error_code(static_cast<int>(code), windows_category()); }

class filesystem_error : public std::system_error {
 public:
  filesystem_error(const std::string& what, std::error_code ec);
  filesystem_error(const std::string& what, const path& p1, std::error_code ec);
  filesystem_error(const std::string& what, const path& p1, const path& p2, std::error_code ec);
  const path& path1() const noexcept { return data_->p1; }
  const path& path2() const noexcept { return data_->p2; }
  const char* what() const noexcept override { return data_->text.c_str(); }

 private:
  struct Data {
    path p1, p2;
    std::string text;
  };
  std::shared_ptr<Data> data_;
};

// ---- Status ----

enum file_type {
  status_error,
  status_unknown = status_error,
  file_not_found,
  regular_file,
  directory_file,
  symlink_file,
  block_file,
  character_file,
  fifo_file,
  socket_file,
  reparse_file,
  type_unknown
};

class file_status {
 public:
  explicit file_status(file_type t = status_error) : type_(t) {}
  file_type type() const { return type_; }
  void type(file_type t) { type_ = t; }
  bool operator==(const file_status& o) const { return type_ == o.type_; }
  bool operator!=(const file_status& o) const { return type_ != o.type_; }

 private:
  file_type type_;
};

inline bool status_known(file_status s) { return s.type() != status_error; }
inline bool exists(file_status s) { return status_known(s) && s.type() != file_not_found; }
inline bool is_regular_file(file_status s) { return s.type() == regular_file; }
inline bool is_directory(file_status s) { return s.type() == directory_file; }
inline bool is_symlink(file_status s) { return s.type() == symlink_file; }
inline bool is_other(file_status s) { return exists(s) && !is_regular_file(s) && !is_directory(s) && !is_symlink(s); }

struct space_info {
  std::uintmax_t capacity;
  std::uintmax_t free;
  std::uintmax_t available;
};

enum class copy_options : unsigned {
  none = 0,
  skip_existing = 1,
  overwrite_existing = 2,
  update_existing = 4,
  recursive = 8,
  copy_symlinks = 16,
  skip_symlinks = 32,
  directories_only = 64,
  create_symlinks = 128,
  create_hard_links = 256,
};
inline copy_options operator|(copy_options a, copy_options b) {
  return static_cast<copy_options>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
inline copy_options operator&(copy_options a, copy_options b) {
  return static_cast<copy_options>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
inline copy_options& operator|=(copy_options& a, copy_options b) { return a = a | b; }

// The older spelling of the copy_file choices.
enum class copy_option { none = 0, fail_if_exists = none, overwrite_if_exists = 1 };

// ---- Operations: each throws filesystem_error, or with an error_code sets it instead ----

file_status status(const path& p);
file_status status(const path& p, std::error_code& ec) noexcept;
file_status symlink_status(const path& p);
file_status symlink_status(const path& p, std::error_code& ec) noexcept;
bool exists(const path& p);
bool exists(const path& p, std::error_code& ec) noexcept;
bool is_directory(const path& p);
bool is_directory(const path& p, std::error_code& ec) noexcept;
bool is_regular_file(const path& p);
bool is_regular_file(const path& p, std::error_code& ec) noexcept;
bool is_symlink(const path& p);
bool is_symlink(const path& p, std::error_code& ec) noexcept;
bool is_empty(const path& p);
bool is_empty(const path& p, std::error_code& ec) noexcept;

bool create_directory(const path& p);
bool create_directory(const path& p, std::error_code& ec) noexcept;
bool create_directories(const path& p);
bool create_directories(const path& p, std::error_code& ec) noexcept;
bool remove(const path& p);
bool remove(const path& p, std::error_code& ec) noexcept;
// The number of files and folders removed; static_cast<uintmax_t>(-1) with ec on failure.
std::uintmax_t remove_all(const path& p);
std::uintmax_t remove_all(const path& p, std::error_code& ec) noexcept;
void rename(const path& from, const path& to);
void rename(const path& from, const path& to, std::error_code& ec) noexcept;

bool copy_file(const path& from, const path& to);
bool copy_file(const path& from, const path& to, std::error_code& ec) noexcept;
bool copy_file(const path& from, const path& to, copy_options options);
bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept;
bool copy_file(const path& from, const path& to, copy_option option);
bool copy_file(const path& from, const path& to, copy_option option, std::error_code& ec) noexcept;
void copy(const path& from, const path& to);
void copy(const path& from, const path& to, std::error_code& ec) noexcept;
void copy(const path& from, const path& to, copy_options options);
void copy(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept;

std::uintmax_t file_size(const path& p);
std::uintmax_t file_size(const path& p, std::error_code& ec) noexcept;
std::time_t last_write_time(const path& p);
std::time_t last_write_time(const path& p, std::error_code& ec) noexcept;
void last_write_time(const path& p, std::time_t t);
void last_write_time(const path& p, std::time_t t, std::error_code& ec) noexcept;
space_info space(const path& p);
space_info space(const path& p, std::error_code& ec) noexcept;

path current_path();
path current_path(std::error_code& ec);
void current_path(const path& p);
void current_path(const path& p, std::error_code& ec) noexcept;
// The user's temporary folder, without the trailing separator.
path temp_directory_path();
path temp_directory_path(std::error_code& ec);
path absolute(const path& p, const path& base = current_path());
path absolute(const path& p, const path& base, std::error_code& ec);
// Absolute and normal; the file must exist.
path canonical(const path& p, const path& base = current_path());
path canonical(const path& p, const path& base, std::error_code& ec);
path canonical(const path& p, std::error_code& ec);
path system_complete(const path& p);
bool equivalent(const path& a, const path& b);
bool equivalent(const path& a, const path& b, std::error_code& ec) noexcept;
// Each '%' of the model becomes a random hex digit.
path unique_path(const path& model = L"%%%%-%%%%-%%%%-%%%%");
path unique_path(const path& model, std::error_code& ec);

// ---- Listing ----

class directory_entry {
 public:
  directory_entry() = default;
  explicit directory_entry(const class path& p, file_status st = file_status(), file_status lst = file_status())
      : path_(p), status_(st), symlinkStatus_(lst) {}
  const class path& path() const noexcept { return path_; }
  operator const class path&() const noexcept { return path_; }
  file_status status() const;
  file_status status(std::error_code& ec) const noexcept;
  file_status symlink_status() const;
  file_status symlink_status(std::error_code& ec) const noexcept;
  bool is_directory() const { return filesystem::is_directory(status()); }
  bool is_regular_file() const { return filesystem::is_regular_file(status()); }
  bool operator==(const directory_entry& o) const { return path_ == o.path_; }
  bool operator!=(const directory_entry& o) const { return path_ != o.path_; }
  bool operator<(const directory_entry& o) const { return path_ < o.path_; }

 private:
  class path path_;
  mutable file_status status_, symlinkStatus_;
};

namespace detail {
struct DirectoryStream;
}

// A folder's entries without "." and "..", in the order the machine lists them.
class directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  directory_iterator() noexcept = default;
  explicit directory_iterator(const path& p);
  directory_iterator(const path& p, std::error_code& ec) noexcept;
  reference operator*() const;
  pointer operator->() const { return &**this; }
  directory_iterator& operator++();
  directory_iterator& increment(std::error_code& ec) noexcept;
  bool operator==(const directory_iterator& o) const { return state_ == o.state_; }
  bool operator!=(const directory_iterator& o) const { return state_ != o.state_; }

 private:
  std::shared_ptr<detail::DirectoryStream> state_;
};
inline directory_iterator begin(directory_iterator it) noexcept { return it; }
inline directory_iterator end(const directory_iterator&) noexcept { return directory_iterator(); }

// Depth first; links to folders are listed but not entered.
class recursive_directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  recursive_directory_iterator() noexcept = default;
  explicit recursive_directory_iterator(const path& p);
  recursive_directory_iterator(const path& p, std::error_code& ec) noexcept;
  reference operator*() const { return *state_->stack.back(); }
  pointer operator->() const { return &**this; }
  recursive_directory_iterator& operator++();
  recursive_directory_iterator& increment(std::error_code& ec) noexcept;
  int depth() const { return static_cast<int>(state_->stack.size()) - 1; }
  int level() const { return depth(); }
  void pop();
  void disable_recursion_pending() { state_->noPush = true; }
  void no_push(bool value = true) { state_->noPush = value; }
  bool operator==(const recursive_directory_iterator& o) const { return state_ == o.state_; }
  bool operator!=(const recursive_directory_iterator& o) const { return state_ != o.state_; }

 private:
  struct State {
    std::vector<directory_iterator> stack;
    bool noPush = false;
  };
  std::shared_ptr<State> state_;
};
inline recursive_directory_iterator begin(recursive_directory_iterator it) noexcept { return it; }
inline recursive_directory_iterator end(const recursive_directory_iterator&) noexcept {
  return recursive_directory_iterator();
}

// ---- File streams on Windows paths ----

namespace detail {
// Wide streams read and write UTF-8.
std::locale Utf8Locale();
template <class C, class T>
void PrepareStream(std::basic_ios<C, T>& s) {
  if constexpr (!std::is_same_v<C, char>) s.imbue(Utf8Locale());
}

// A stream's open in the machine's share table, as the C runtime opens a stream: sharing reading
// and writing, and inherited by a child that inherits handles. It is taken before the stream
// opens (or cuts short) its file and given back when the stream closes it.
class StreamShare {
 public:
  StreamShare() = default;
  StreamShare(StreamShare&& other) noexcept : fd_(other.fd_), made_(other.made_) { other.fd_ = -1; }
  StreamShare& operator=(StreamShare&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(made_, other.made_);
    return *this;
  }
  StreamShare(const StreamShare&) = delete;
  StreamShare& operator=(const StreamShare&) = delete;
  ~StreamShare() { Release(); }
  // The host file of p with the open taken; "" when the stream may not open it (the last error
  // says why: a name the machine refuses, a file another open keeps from this one...).
  std::string Take(const path& p, std::ios_base::openmode mode);
  void Release();
  // The last Take made the file: it is there and empty.
  bool Made() const { return made_; }

 private:
  int fd_ = -1;
  bool made_ = false;
};

// Opens a stream of the machine: its share taken, then its file.
template <class Stream, class Base>
void OpenStream(Stream& stream, Base& base, StreamShare& share, const path& p, std::ios_base::openmode mode) {
  if (base.is_open()) {
    stream.setstate(std::ios_base::failbit);
    return;
  }
  const std::string host = share.Take(p, mode);
  if (host.empty()) {
    stream.setstate(std::ios_base::failbit);
    return;
  }
  // A file the share has just made is empty, and cutting it short once more would not be free: the
  // host takes a file cut to nothing for one being replaced, and writes all of it out at its
  // close. The stream opens it for update instead, as a stream opens a file it makes itself.
  std::ios_base::openmode opening = mode;
  if (share.Made() && (mode & std::ios_base::out) && !(mode & std::ios_base::app))
    opening = (mode & ~std::ios_base::trunc) | std::ios_base::in;
  base.open(host, opening);
  if (!base.is_open()) share.Release();
}
}  // namespace detail

template <class C, class T = std::char_traits<C>>
class basic_ifstream : public std::basic_ifstream<C, T> {
 public:
  basic_ifstream() { detail::PrepareStream(*this); }
  explicit basic_ifstream(const path& p, std::ios_base::openmode mode = std::ios_base::in) {
    detail::PrepareStream(*this);
    open(p, mode);
  }
  basic_ifstream(basic_ifstream&&) = default;
  basic_ifstream& operator=(basic_ifstream&&) = default;
  ~basic_ifstream() override { this->rdbuf()->close(); }
  void open(const path& p, std::ios_base::openmode mode = std::ios_base::in) {
    detail::OpenStream(*this, static_cast<std::basic_ifstream<C, T>&>(*this), share_, p, mode | std::ios_base::in);
  }
  void close() {
    std::basic_ifstream<C, T>::close();
    share_.Release();
  }

 private:
  detail::StreamShare share_;
};

template <class C, class T = std::char_traits<C>>
class basic_ofstream : public std::basic_ofstream<C, T> {
 public:
  basic_ofstream() { detail::PrepareStream(*this); }
  explicit basic_ofstream(const path& p, std::ios_base::openmode mode = std::ios_base::out) {
    detail::PrepareStream(*this);
    open(p, mode);
  }
  basic_ofstream(basic_ofstream&&) = default;
  basic_ofstream& operator=(basic_ofstream&&) = default;
  ~basic_ofstream() override { this->rdbuf()->close(); }
  void open(const path& p, std::ios_base::openmode mode = std::ios_base::out) {
    detail::OpenStream(*this, static_cast<std::basic_ofstream<C, T>&>(*this), share_, p, mode | std::ios_base::out);
  }
  void close() {
    std::basic_ofstream<C, T>::close();
    share_.Release();
  }

 private:
  detail::StreamShare share_;
};

template <class C, class T = std::char_traits<C>>
class basic_fstream : public std::basic_fstream<C, T> {
 public:
  basic_fstream() { detail::PrepareStream(*this); }
  explicit basic_fstream(const path& p, std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) {
    detail::PrepareStream(*this);
    open(p, mode);
  }
  basic_fstream(basic_fstream&&) = default;
  basic_fstream& operator=(basic_fstream&&) = default;
  ~basic_fstream() override { this->rdbuf()->close(); }
  void open(const path& p, std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) {
    detail::OpenStream(*this, static_cast<std::basic_fstream<C, T>&>(*this), share_, p, mode);
  }
  void close() {
    std::basic_fstream<C, T>::close();
    share_.Release();
  }

 private:
  detail::StreamShare share_;
};

using ifstream = basic_ifstream<char>;
using ofstream = basic_ofstream<char>;
using fstream = basic_fstream<char>;
using wifstream = basic_ifstream<wchar_t>;
using wofstream = basic_ofstream<wchar_t>;
using wfstream = basic_fstream<wchar_t>;

}  // namespace winsim::filesystem

namespace std {
template <>
struct hash<winsim::filesystem::path> {
  size_t operator()(const winsim::filesystem::path& p) const { return winsim::filesystem::hash_value(p); }
};
}  // namespace std
