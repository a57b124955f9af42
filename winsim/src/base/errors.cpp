/*
 * Keeps a last error code per thread, builds Windows-style message texts and maps errno values to
 * Win32 codes. Both FormatMessage variants follow one path: check the flags, take the text from
 * the caller's string or the system table, fold line breaks in system texts when asked, expand the
 * inserts, then hand the result over in the caller's buffer or a new block. The helpers on that
 * path set the last error themselves when they fail, so the public functions only return 0. The
 * allocation pair here also supplies the blocks that message delivery gives away.
 */
#include "winsim/errors.h"

#include "internal/host.h"
#include "winsim/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <algorithm>

namespace {

// One value per thread, so a failure on one thread never overwrites the code that another is about
// to read. New threads start at 0.
thread_local DWORD t_lastError = 0;

// English system texts (language 1033), as the system's message table gives them. The table is
// the system's: it stays through the program's exit, for threads still at work meanwhile.
const std::map<DWORD, const char*>& SystemTexts() {
  // The initializer of a function-local static runs once even if several threads arrive together,
  // and nothing writes to the map afterwards, so lookups need no lock. Entries may stand in any
  // order, but if a code were listed twice the map would keep the first text. Texts carry no line
  // end, because SystemText adds it.
  static const std::map<DWORD, const char*>& texts = *new const std::map<DWORD, const char*>{
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {15, "The system cannot find the drive specified."},
      {18, "There are no more files."},
      {21, "The device is not ready."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {50, "The request is not supported."},
      {80, "The file exists."},
      {82, "The directory or file cannot be created."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {110, "The system cannot open the device or file specified."},
      {112, "There is not enough space on the disk."},
      {120, "This function is not supported on this system."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {145, "The directory is not empty."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {53, "The network path was not found."},
      {1338, "The security descriptor structure is invalid."},
      {1251, "This operation is supported only when you are connected to the server."},
      {0x80041318, "The task XML contains a value which is incorrectly formatted or out of range."},
      {0x80041319, "The task XML is missing a required element or attribute."},
      {0x8004131A, "The task XML is malformed."},
      {193, "%1 is not a valid Win32 application."},
      {203, "The system could not find the environment option that was entered."},
      {206, "The filename or extension is too long."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {288, "Attempt to release mutex not owned by caller."},
      {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
      {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
      {740, "The requested operation requires elevation."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {997, "Overlapped I/O operation is in progress."},
      {1004, "Invalid flags."},
      {1008, "An attempt was made to reference a token that does not exist."},
      {1009, "The configuration registry database is corrupt."},
      {1010, "The configuration registry key is invalid."},
      {1011, "The configuration registry key could not be opened."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1051, "A stop control has been sent to a service that other running services are dependent on."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1054, "A thread could not be created for the service."},
      {1055, "The service database is locked."},
      {1056, "An instance of the service is already running."},
      {1058,
       "The service cannot be started, either because it is disabled or because it has no enabled devices "
       "associated with it."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1067, "The process terminated unexpectedly."},
      {1068, "The dependency service or group failed to start."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1077, "No attempts to start the service have been made since the last boot."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {1155, "No application is associated with the specified file for this operation."},
      {1168, "Element not found."},
      {1312, "A specified logon session does not exist. It may already have been terminated."},
      {2202, "The specified username is invalid."},
      {1223, "The operation was canceled by the user."},
      {1300, "Not all privileges or groups referenced are assigned to the caller."},
      {1314, "A required privilege is not held by the client."},
      {1400, "Invalid window handle."},
      {1407, "Cannot find window class."},
      {1410, "Class already exists."},
      {1411, "Class does not exist."},
      {1460, "This operation returned because the timeout period expired."},
      {1601,
       "The Windows Installer Service could not be accessed. This can occur if the Windows Installer is not "
       "correctly installed. Contact your support personnel for assistance."},
      {1602, "User cancelled installation."},
      {1603, "Fatal error during installation."},
      {1604, "Installation suspended, incomplete."},
      {1605, "This action is only valid for products that are currently installed."},
      {1606, "Feature ID not registered."},
      {1607, "Component ID not registered."},
      {1608, "Unknown property."},
      {1609, "Handle is in an invalid state."},
      {1610,
       "The configuration data for this product is corrupt. Contact your support personnel."},
      {1612,
       "The installation source for this product is not available. Verify that the source exists and that "
       "you can access it."},
      {1613,
       "This installation package cannot be installed by the Windows Installer service. You must install a "
       "Windows service pack that contains a newer version of the Windows Installer service."},
      {1614, "Product is uninstalled."},
      {1615, "SQL query syntax invalid or unsupported."},
      {1618,
       "Another installation is already in progress. Complete that installation before proceeding with this "
       "install."},
      {1619,
       "This installation package could not be opened. Verify that the package exists and that you can "
       "access it, or contact the application vendor to verify that this is a valid Windows Installer "
       "package."},
      {1620,
       "This installation package could not be opened. Contact the application vendor to verify that this is "
       "a valid Windows Installer package."},
      {1622,
       "Error opening installation log file. Verify that the specified log file location exists and that you "
       "can write to it."},
      {1625, "This installation is forbidden by system policy. Contact your system administrator."},
      {1627, "Function failed during execution."},
      {1633, "This installation package is not supported by this processor type. Contact your product vendor."},
      {1638,
       "Another version of this product is already installed. Installation of this version cannot continue. "
       "To configure or remove the existing version of this product, use Add/Remove Programs on the Control "
       "Panel."},
      {1639, "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help."},
      {1641,
       "The requested operation completed successfully. The system will be restarted so the changes can take "
       "effect."},
      {1812, "The specified image file did not contain a resource section."},
      {1813, "The specified resource type cannot be found in the image file."},
      {1814, "The specified resource name cannot be found in the image file."},
      {1815, "The specified resource language ID cannot be found in the image file."},
      {3010,
       "The requested operation is successful. Changes will not be effective until the system is rebooted."},
      {12002, "The operation timed out"},
      {12004, "An internal error occurred in the Microsoft Internet extensions"},
      {12005, "The URL is invalid"},
      {12006, "The URL does not use a recognized protocol"},
      {12007, "The server name or address could not be resolved"},
      {12015, "The login attempt failed"},
      {12017, "The operation was canceled"},
      {12029, "A connection with the server could not be established"},
      {12030, "The connection with the server was terminated abnormally"},
      {12166, "An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file."},
      {12167, "The PAC file could not be downloaded."},
      {12178, "The proxy auto-configuration service is not available."},
      {12180, "The proxy auto-detection failed."},
  };
  return texts;
}

// Expands %1..%99, %% and %n of a message text.
template <class Str>
Str ExpandInserts(const Str& text, bool ignore, bool argArray, va_list* args, bool wide) {
  // With inserts ignored the text passes through whole: %1, %% and %n all stay as written, and the
  // arguments are not touched.
  if (ignore) return text;
  Str out;
  // Values fetched so far, in argument order. A va_list can only be read forwards and once, so
  // each value is kept for inserts that repeat or come out of order. For "%2 %1" the first insert
  // reads two arguments and the second finds its value here.
  std::vector<Str> values;
  // Takes the insert number counted from 1 and fetches just as many arguments as are still needed.
  // A text that names only %1 therefore reads a single argument, however many the caller passed.
  auto argAt = [&](size_t index) -> Str {
    while (values.size() < index) {
      if (argArray) {
        // In array mode the pointer is no va_list at all but the start of an array of
        // pointer-sized values, so it must be reinterpreted before use. The array needs an element
        // for every number up to the highest insert named.
        auto arr = reinterpret_cast<const DWORD_PTR*>(args);
        DWORD_PTR v = arr ? arr[values.size()] : 0;
        if (wide)
          values.push_back(Str(reinterpret_cast<const typename Str::value_type*>(v)));
        else
          values.push_back(Str(reinterpret_cast<const typename Str::value_type*>(v)));
      } else if (args) {
        // Every argument is read as a pointer to a string in the text's own character type, so
        // numbers must be formatted by the caller beforehand. Reading through the pointer advances
        // the caller's own list. A null string expands to nothing.
        auto p = va_arg(*args, const typename Str::value_type*);
        values.push_back(p ? Str(p) : Str());
      } else {
        // Without any arguments the inserts vanish from the text instead of failing the call.
        values.push_back(Str());
      }
    }
    // The index is at least 1, since the scanner below accepts only 1 to 9 as the first digit.
    return values[index - 1];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = text[i];
    // A percent sign in the last position has nothing to escape and is kept as an ordinary
    // character.
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    auto n = text[i + 1];
    if (n == '%') {
      out += '%';
      // Stepping over the second sign keeps it from opening another escape: "%%n" gives the two
      // characters "%n", not a line break.
      ++i;
    } else if (n == 'n') {
      out += '\r';
      out += '\n';
      ++i;
    } else if (n >= '1' && n <= '9') {
      // At most two digits form the number. "%12" starts with 1 and becomes 1 * 10 + 2 = 12, while
      // "%123" is insert 12 followed by a plain "3". An insert directly followed by a literal
      // digit therefore cannot be written with one digit.
      size_t idx = n - '0';
      ++i;
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
        idx = idx * 10 + (text[i + 1] - '0');
        ++i;
      }
      // The value goes straight to the output and is not scanned again, so percent signs inside an
      // argument stay as they are.
      out += argAt(idx);
    } else {
      // Only the percent sign is emitted here. The character after it is handled by the next turn
      // of the loop, so an unknown escape such as "%x" comes out unchanged.
      out += c;
    }
  }
  return out;
}

// Finds the text of a system message, or sets the error and returns false.
bool SystemText(DWORD id, DWORD language, std::string* text) {
  // Language 0 and the two neutral defaults (0x0400 and 0x0800) are all served by the one English
  // table. Any other language fails before the id is looked at, so an unknown id in a foreign
  // language reports the language error.
  if (language != 0 && language != 1033 && language != MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) &&
      language != MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return false;
  }
  const auto& texts = SystemTexts();
  auto it = texts.find(id);
  // On failure the output string is left untouched. On success the text gets a trailing CR LF, so
  // code 5 yields "Access is denied." plus two characters, 19 in all.
  if (it == texts.end()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
  }
  *text = std::string(it->second) + "\r\n";
  return true;
}

// Joins the lines of a text when the caller asks for the maximum width. The line end that
// SystemText adds also turns into a space, so "Access is denied.\r\n" becomes "Access is denied. "
// with 18 characters.
std::string ApplyWidth(std::string text, DWORD flags) {
  // The width is a field of several bits, not a single flag, so all of them must be set to match.
  // Any smaller width returns the text as it is.
  if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Only the pair is replaced, by a single space. A lone CR or LF is copied like any other
      // character.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += ' ';
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  return text;
}

// Last step of both FormatMessage variants. The result counts characters without the closing NUL,
// and 0 reports a failure with the last error set. An empty text also returns 0, but then the last
// error keeps its earlier value.
template <class Char>
DWORD Deliver(const std::basic_string<Char>& text, DWORD flags, Char* buffer, DWORD size) {
  // In this mode the buffer argument is really the address of a pointer that receives the new
  // block, and the size is a minimum length in characters. The caller owns the block and gives it
  // back with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    DWORD count = static_cast<DWORD>(text.size());
    // One element more than the larger of both lengths leaves room for the NUL. A 19-character
    // text with a size of 64 gets 65 zeroed elements, and with a size of 0 it gets 20.
    auto* mem = static_cast<Char*>(LocalAlloc(LPTR, (std::max<DWORD>(count, size) + 1) * sizeof(Char)));
    if (!mem) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::copy(text.begin(), text.end(), mem);
    mem[count] = 0;
    *reinterpret_cast<Char**>(buffer) = mem;
    return count;
  }
  // The size must cover the NUL as well: 19 characters need a size of 20. A text that does not fit
  // is not cut short; the buffer stays unwritten.
  if (!buffer || text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

// Any bit outside this set makes FormatMessage fail. The module flag is accepted here although no
// module is searched: on its own it ends in the resource type error, and together with the system
// flag the system table answers.
const DWORD kKnownFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                          FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                          FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

}  // namespace

// Successful calls in this file do not reset the code, so it means something only right after a
// call that reported failure.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// A request for zero bytes is raised to one, so that a null result always means failure and never
// an empty block.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  return p;
}

// Must receive only blocks from LocalAlloc, since both rest on the C heap. Null is accepted and
// does nothing.
HLOCAL LocalFree(HLOCAL mem) {
  free(mem);
  return nullptr;
}

// Wide variant of the message path. FormatMessageA repeats the same steps in the same order, so a
// change to the flag checks or the sequence belongs in both.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  // The string and system sources exclude each other, so a call that names both is refused rather
  // than given a silent priority.
  if ((flags & ~kKnownFlags) || ((flags & FORMAT_MESSAGE_FROM_STRING) && (flags & FORMAT_MESSAGE_FROM_SYSTEM))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::wstring text;
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // The caller's string must end in a NUL. The message id, the language and the width bits play
    // no part for this source.
    text = static_cast<const wchar_t*>(source);
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    std::string narrow;
    // SystemText has already set the last error, which must reach the caller unchanged.
    if (!SystemText(messageId, languageId, &narrow)) return 0;
    // Line breaks are joined while the text is still UTF-8. That cannot damage a character,
    // because CR and LF bytes never occur inside a multibyte sequence.
    text = winsim::FromUtf8(ApplyWidth(narrow, flags));
  } else {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // Inserts are expanded after the width step, so line breaks that come from an argument or from
  // %n are kept even at the maximum width.
  text = ExpandInserts(text, flags & FORMAT_MESSAGE_IGNORE_INSERTS, flags & FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       arguments, true);
  return Deliver(text, flags, buffer, size);
}

// Narrow variant: a caller's string is taken byte for byte, and system texts are delivered in the
// encoding of the table without conversion.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments) {
  if ((flags & ~kKnownFlags) || ((flags & FORMAT_MESSAGE_FROM_STRING) && (flags & FORMAT_MESSAGE_FROM_SYSTEM))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::string text;
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = static_cast<const char*>(source);
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (!SystemText(messageId, languageId, &text)) return 0;
    text = ApplyWidth(text, flags);
  } else {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  text = ExpandInserts(text, flags & FORMAT_MESSAGE_IGNORE_INSERTS, flags & FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       arguments, false);
  return Deliver(text, flags, buffer, size);
}

namespace winsim::detail {

// Pure mapping that leaves the thread's last error alone; a caller that wants it set must do so
// with the result. Several errno values share one code, so the original cannot be recovered from
// it.
unsigned ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    // Gives 183, the code for something that already exists, and not 80, the narrower "The file
    // exists."
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    // A busy file and a program file that is being executed both appear as a file in use by
    // another process.
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_GEN_FAILURE;
    // Values without a counterpart still give a failure code, so an unmapped errno can never pass
    // for success.
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace winsim::detail
