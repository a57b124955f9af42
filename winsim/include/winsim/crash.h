// Crash handling: structured exceptions raised by real faults, the C run time's error hooks and
// dbghelp's minidump writer. The context is the machine's own (x64): the registers the fault
// left, in the layout Windows gives them.
#pragma once

#include "winsim/base.h"

#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_NONCONTINUABLE 0x1

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define CONTEXT_AMD64 0x00100000L
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1L)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2L)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4L)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8L)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct alignas(16) _M128A {
  ULONGLONG Low;
  LONGLONG High;
} M128A;

// 1232 bytes, as the x64 CONTEXT.
typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  BYTE FltSave[512];  // the FXSAVE area
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
} CONTEXT, *PCONTEXT;
static_assert(sizeof(CONTEXT) == 1232, "the x64 context layout");

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exceptionInfo);

// The filter runs on the faulting thread (on an alternate stack) when an access violation, an
// illegal instruction or an arithmetic fault is not handled: EXCEPTION_EXECUTE_HANDLER ends the
// process with the exception code, EXCEPTION_CONTINUE_SEARCH lets the system end it,
// EXCEPTION_CONTINUE_EXECUTION resumes the thread. Null removes the filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// The calling thread's registers at the call.
void RtlCaptureContext(PCONTEXT context);

// The C run time's hooks.
typedef void (*_purecall_handler)();
typedef void (*_invalid_parameter_handler)(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                           unsigned int line, uintptr_t reserved);
// A call of a pure virtual function runs the handler; without one the run time aborts.
_purecall_handler _set_purecall_handler(_purecall_handler handler);
// Run by the run time's routines that check their arguments (none of ours does).
_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler);
#define _WRITE_ABORT_MSG 0x1
#define _CALL_REPORTFAULT 0x2
// The flags abort() reads; returns the previous ones.
unsigned int _set_abort_behavior(unsigned int flags, unsigned int mask);

// dbghelp.
typedef enum _MINIDUMP_TYPE {
  MiniDumpNormal = 0x0,
  MiniDumpWithDataSegs = 0x1,
  MiniDumpWithFullMemory = 0x2,
  MiniDumpWithHandleData = 0x4,
  MiniDumpFilterMemory = 0x8,
  MiniDumpScanMemory = 0x10,
  MiniDumpWithIndirectlyReferencedMemory = 0x40,
} MINIDUMP_TYPE;

typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

struct _MINIDUMP_USER_STREAM_INFORMATION;
struct _MINIDUMP_CALLBACK_INFORMATION;

// Writes a minidump of this process into the file: system information, the thread list with the
// crashing thread's context and stack, the module list, the exception and the memory list. The
// type chooses the memory: the stacks only (MiniDumpNormal), plus memory that stack values point
// into (MiniDumpWithIndirectlyReferencedMemory), or every readable region (MiniDumpWithFullMemory).
// Uses no heap, so that it can run in a fault. Other processes give ERROR_NOT_SUPPORTED.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       const _MINIDUMP_USER_STREAM_INFORMATION* userStreamParam,
                       const _MINIDUMP_CALLBACK_INFORMATION* callbackParam);
