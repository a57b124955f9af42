// A scoped handle that closes itself through the close function of its kind.
#pragma once

#include <memory>

namespace Common {

namespace Private {

// Hides the handle type and the close function behind one virtual call, so AutoHandle itself need
// not be a template.
class AutoHandleDeleter {
 public:
  virtual ~AutoHandleDeleter() = default;
  virtual void close() = 0;
};

template <class Handle, class Close>
class AutoHandleDeleterImpl : public AutoHandleDeleter {
 public:
  AutoHandleDeleterImpl(Handle handle, Close closeFunction) : handle_(handle), close_(closeFunction) {}
  void close() override {
    // The handle is cleared after closing, so a second call does nothing.
    if (handle_) close_(handle_);
    handle_ = Handle();
  }

 private:
  Handle handle_;
  Close close_;
};

}  // namespace Private

class AutoHandle {
 public:
  AutoHandle() = default;
  // Only a zero handle counts as empty and gets no deleter. INVALID_HANDLE_VALUE is not zero, so
  // it is kept and later passed to the close function.
  template <class Handle, class Close>
  AutoHandle(Handle handle, Close closeFunction)
      : raw_(reinterpret_cast<void*>(handle)),
        deleter_(handle ? new Private::AutoHandleDeleterImpl<Handle, Close>(handle, closeFunction) : nullptr) {}
  ~AutoHandle() { reset(); }
  AutoHandle(AutoHandle&& other) noexcept : raw_(other.raw_), deleter_(std::move(other.deleter_)) {
    other.raw_ = nullptr;
  }
  AutoHandle& operator=(AutoHandle&& other) noexcept {
    // Without this check, moving an object onto itself would close the handle it should keep.
    if (this != &other) {
      reset();
      raw_ = other.raw_;
      deleter_ = std::move(other.deleter_);
      other.raw_ = nullptr;
    }
    return *this;
  }
  AutoHandle(const AutoHandle&) = delete;
  AutoHandle& operator=(const AutoHandle&) = delete;

  void reset() {
    // Destroying the deleter does not close the handle, so close() has to come first.
    if (deleter_) deleter_->close();
    deleter_.reset();
    raw_ = nullptr;
  }
  bool empty() const { return raw_ == nullptr; }
  // The cast is unchecked: ask for the type the handle was built with. Ownership stays here.
  template <class Handle>
  Handle get() const {
    return reinterpret_cast<Handle>(raw_);
  }

 private:
  void* raw_ = nullptr;
  std::unique_ptr<Private::AutoHandleDeleter> deleter_;
};

}  // namespace Common
