// Type information: what an object tells about its methods (ITypeInfo with its attributes,
// function descriptions and names), and the simplified type information a server builds from a
// table of its methods with CreateDispTypeInfo.
#pragma once

#include "winsim/com.h"

typedef LONG SCODE;
typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;
#define MEMBERID_NIL DISPID_UNKNOWN

#ifndef DISP_E_BADINDEX
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#endif

typedef enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS,
  TKIND_ALIAS,
  TKIND_UNION,
  TKIND_MAX
} TYPEKIND;

typedef enum tagFUNCKIND {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL,
  FUNC_NONVIRTUAL,
  FUNC_STATIC,
  FUNC_DISPATCH
} FUNCKIND;

typedef enum tagINVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
} INVOKEKIND;

typedef enum tagCALLCONV {
  CC_FASTCALL = 0,
  CC_CDECL = 1,
  CC_MSCPASCAL = 2,
  CC_PASCAL = 2,
  CC_MACPASCAL = 3,
  CC_STDCALL = 4,
  CC_FPFASTCALL = 5,
  CC_SYSCALL = 6,
  CC_MPWCDECL = 7,
  CC_MPWPASCAL = 8,
  CC_MAX = 9
} CALLCONV;

#define TYPEFLAG_FAPPOBJECT 0x1
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FLICENSED 0x4
#define TYPEFLAG_FPREDECLID 0x8
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4

#define PARAMFLAG_NONE 0x0
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FRETVAL 0x8

typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;  // VT_PTR, VT_SAFEARRAY
    HREFTYPE hreftype;            // VT_USERDEFINED
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagPARAMDESC {
  void* pparamdescex;
  USHORT wParamFlags;
} PARAMDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
} ELEMDESC;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
} TYPEATTR;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;  // cParams of them
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;  // the result
  WORD wFuncFlags;
} FUNCDESC;

// What a client of type information reads. Every out pointer that is null gives E_INVALIDARG,
// an index past the end or a member that is not there TYPE_E_ELEMENTNOTFOUND.
struct ITypeInfo : IUnknown {
  // The attributes, to be given back with ReleaseTypeAttr.
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attributes) = 0;
  // Function index (0 to cFuncs - 1); to be given back with ReleaseFuncDesc.
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** description) = 0;
  // The member's name followed by its parameters' names, at most maxNames of them.
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) = 0;
  // The member's name (compared without regard to case), then its parameters'; names that are
  // not found give MEMBERID_NIL and DISP_E_UNKNOWNNAME.
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // MEMBERID_NIL describes the type itself. Each out pointer may be null for what is not
  // wanted; the texts are the caller's, to free with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString,
                                                     DWORD* helpContext, BSTR* helpFile) = 0;
  // The implemented interfaces of a class (0 to cImplTypes - 1).
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* reference) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attributes) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* description) = 0;
};

extern const IID IID_ITypeInfo;

// ---- simplified type information of a dispatch implementation ----

typedef struct tagPARAMDATA {
  OLECHAR* szName;
  VARTYPE vt;
} PARAMDATA, *LPPARAMDATA;

typedef struct tagMETHODDATA {
  OLECHAR* szName;
  PARAMDATA* ppdata;  // cArgs of them
  DISPID dispid;      // the member id of the method
  UINT iMeth;         // its entry in the interface's function table
  CALLCONV cc;
  UINT cArgs;
  WORD wFlags;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET...
  VARTYPE vtReturn;
} METHODDATA, *LPMETHODDATA;

typedef struct tagINTERFACEDATA {
  METHODDATA* pmethdata;
  UINT cMembers;
} INTERFACEDATA, *LPINTERFACEDATA;

// As the system builds it: a class (TKIND_COCLASS, no functions of its own) whose one
// implemented interface (GetRefTypeOfImplType(0), GetRefTypeInfo) is a TKIND_INTERFACE with one
// function per method of the table. The table is copied. No table or out pointer: E_INVALIDARG.
HRESULT CreateDispTypeInfo(INTERFACEDATA* interfaceData, LCID lcid, ITypeInfo** info);
// The member ids of the names through the type information, as ITypeInfo::GetIDsOfNames.
HRESULT DispGetIDsOfNames(ITypeInfo* info, OLECHAR** names, UINT count, DISPID* ids);
