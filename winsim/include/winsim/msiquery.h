// Windows Installer databases: views with SQL, records, summary information.
// Text functions count characters (wchar_t for W, bytes of the ANSI code page 1252 for A);
// a buffer that is too small gets the text cut to fit and ERROR_MORE_DATA with the full length.
#pragma once

#include "winsim/msi.h"
#include "winsim/vartypes.h"

// Open modes passed in place of a persist path; any other value is the path of the
// database that a commit writes.
#define MSIDBOPEN_READONLY ((LPCWSTR)0)
#define MSIDBOPEN_TRANSACT ((LPCWSTR)1)
#define MSIDBOPEN_DIRECT ((LPCWSTR)2)
#define MSIDBOPEN_CREATE ((LPCWSTR)3)
#define MSIDBOPEN_CREATEDIRECT ((LPCWSTR)4)

#define MSI_NULL_INTEGER ((int)0x80000000)

typedef enum tagMSICOLINFO {
  MSICOLINFO_NAMES = 0,
  MSICOLINFO_TYPES = 1,
} MSICOLINFO;

// Summary information property ids; the installer reads some under its own names.
#define PID_DICTIONARY 0
#define PID_CODEPAGE 1
#define PID_TITLE 2
#define PID_SUBJECT 3
#define PID_AUTHOR 4
#define PID_KEYWORDS 5
#define PID_COMMENTS 6
#define PID_TEMPLATE 7
#define PID_LASTAUTHOR 8
#define PID_REVNUMBER 9
#define PID_EDITTIME 10
#define PID_LASTPRINTED 11
#define PID_CREATE_DTM 12
#define PID_LASTSAVE_DTM 13
#define PID_PAGECOUNT 14
#define PID_WORDCOUNT 15
#define PID_CHARCOUNT 16
#define PID_THUMBNAIL 17
#define PID_APPNAME 18
#define PID_SECURITY 19
#define PID_MSIVERSION PID_PAGECOUNT
#define PID_MSISOURCE PID_WORDCOUNT
#define PID_MSIRESTRICT PID_CHARCOUNT

// ---- databases ----
// A missing, unreadable or damaged file gives ERROR_OPEN_FAILED; a database that cannot be
// made gives ERROR_CREATE_FAILED.
UINT WINAPI MsiOpenDatabaseW(LPCWSTR databasePath, LPCWSTR persist, MSIHANDLE* database);
UINT WINAPI MsiOpenDatabaseA(LPCSTR databasePath, LPCSTR persist, MSIHANDLE* database);
// Writes the changes of a database opened for writing; read-only databases succeed unchanged.
UINT WINAPI MsiDatabaseCommit(MSIHANDLE database);
// Record of the table's primary key columns: field 0 the table, fields 1..n the columns.
UINT WINAPI MsiDatabaseGetPrimaryKeysW(MSIHANDLE database, LPCWSTR tableName, MSIHANDLE* record);

// ---- views ----
// Bad SQL or an unknown table or column gives ERROR_BAD_QUERY_SYNTAX (or the more precise status).
UINT WINAPI MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE* view);
UINT WINAPI MsiDatabaseOpenViewA(MSIHANDLE database, LPCSTR query, MSIHANDLE* view);
// The record's fields 1..n are bound to the query's '?' markers as values, never parsed as SQL.
UINT WINAPI MsiViewExecute(MSIHANDLE view, MSIHANDLE params);
// ERROR_NO_MORE_ITEMS (and *record = 0) after the last row.
UINT WINAPI MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);
UINT WINAPI MsiViewClose(MSIHANDLE view);
UINT WINAPI MsiViewGetColumnInfo(MSIHANDLE view, MSICOLINFO info, MSIHANDLE* record);

// ---- records ----
// Fields 0..count; field 0 is the record's format text.
MSIHANDLE WINAPI MsiCreateRecord(UINT count);
// (UINT)-1 for an invalid handle.
UINT WINAPI MsiRecordGetFieldCount(MSIHANDLE record);
// TRUE for a null field and for a field beyond the count.
BOOL WINAPI MsiRecordIsNull(MSIHANDLE record, UINT field);
// Characters of a text field, 4 for an integer field, bytes of a stream field, 0 for null.
UINT WINAPI MsiRecordDataSize(MSIHANDLE record, UINT field);
// An empty text stores null, as the installer does.
UINT WINAPI MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value);
UINT WINAPI MsiRecordSetStringA(MSIHANDLE record, UINT field, LPCSTR value);
// buffer may be null to ask for the length (in *size, without the terminator).
UINT WINAPI MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR buffer, DWORD* size);
UINT WINAPI MsiRecordGetStringA(MSIHANDLE record, UINT field, LPSTR buffer, DWORD* size);
// MSI_NULL_INTEGER for null, for text that is not a number and for an invalid handle.
int WINAPI MsiRecordGetInteger(MSIHANDLE record, UINT field);
// MSI_NULL_INTEGER stores null.
UINT WINAPI MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
// Reads the next bytes of a stream field; *size is in and out. A null buffer asks for the remaining size.
UINT WINAPI MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* size);

// ---- summary information ----
// Either an open database or, with database 0, the path of a package (opened read-only).
UINT WINAPI MsiGetSummaryInformationW(MSIHANDLE database, LPCWSTR databasePath, UINT updateCount,
                                      MSIHANDLE* summaryInfo);
UINT WINAPI MsiSummaryInfoGetPropertyCount(MSIHANDLE summaryInfo, UINT* count);
// *dataType is VT_EMPTY, VT_I2, VT_I4, VT_LPSTR or VT_FILETIME; the output that fits the type is set.
UINT WINAPI MsiSummaryInfoGetPropertyW(MSIHANDLE summaryInfo, UINT property, UINT* dataType, INT* intValue,
                                       FILETIME* timeValue, LPWSTR buffer, DWORD* size);
UINT WINAPI MsiSummaryInfoSetPropertyW(MSIHANDLE summaryInfo, UINT property, UINT dataType, INT intValue,
                                       FILETIME* timeValue, LPCWSTR text);
UINT WINAPI MsiSummaryInfoPersist(MSIHANDLE summaryInfo);
