// Resources of modules: the running image and program files loaded as data, and their update.
// A program's resources live in an archive appended to its file (see the resource area).
#pragma once

#include "winsim/base.h"
#include "winsim/libloader.h"
#include "winsim/winerror.h"

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040

// Type and name: MAKEINTRESOURCEW ids, "#123" for id 123, or strings compared without case.
// Without a language the lookup ranks the languages present: neutral (0), the user's UI
// language and its neutral form, the user's and the system's locale languages and their
// neutral forms, English (1033, then 9), neutral default (1024), system default (2048), and
// else the lowest language present. A module NULL is the running image.
// Failures: ERROR_RESOURCE_DATA_NOT_FOUND (no resources at all), ERROR_RESOURCE_TYPE_NOT_FOUND,
// ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// A given language is looked up as itself, then as its primary language's neutral form;
// LANG_NEUTRAL ranks as FindResourceW does.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The data stay where they are until the module is freed (the image's: for the process).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);  // obsolete: FALSE, as Windows answers

// Loads another program file for its resources only (LOAD_LIBRARY_AS_DATAFILE,
// _AS_DATAFILE_EXCLUSIVE, _AS_IMAGE_RESOURCE); code is not loaded by these flags.
// Missing file: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND; not a program: ERROR_BAD_EXE_FORMAT;
// other flags: ERROR_NOT_SUPPORTED.
// FreeLibrary (libloader.h) releases such a module.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// Updates the resources of a program file that is not running. Nothing changes in the file
// until EndUpdateResourceW commits; committing drops any signature of the file.
HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExistingResources);
// data NULL and size 0 removes the resource.
BOOL UpdateResourceW(HANDLE update, LPCWSTR type, LPCWSTR name, WORD language, LPVOID data, DWORD size);
BOOL UpdateResourceA(HANDLE update, LPCSTR type, LPCSTR name, WORD language, LPVOID data, DWORD size);
// The handle is gone after this call, committed or discarded.
BOOL EndUpdateResourceW(HANDLE update, BOOL discard);
