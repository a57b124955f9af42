// The HTML kit's element and value API, as the views and pages call it.
// Element handles are opaque; every function answers an SCDOM_RESULT and never
// trusts a handle it did not hand out (a stale or foreign handle gives SCDOM_INVALID_HANDLE).
#pragma once

#include "winsim/base.h"

#define SC_CALLBACK
#define SCAPI

typedef void* HELEMENT;
typedef HWND HWINDOW;

typedef INT SCDOM_RESULT;
enum SCDOM_RESULT_VALUES {
  SCDOM_OK = 0,
  SCDOM_INVALID_HWND = 1,
  SCDOM_INVALID_HANDLE = 2,
  SCDOM_PASSIVE_HANDLE = 3,
  SCDOM_INVALID_PARAMETER = 4,
  SCDOM_OPERATION_FAILED = 5,
  SCDOM_OK_NOT_HANDLED = -1,
};

// Receivers: the kit hands out texts through callbacks, valid only during the call.
typedef VOID SC_CALLBACK LPCBYTE_RECEIVER(LPCBYTE bytes, UINT num_bytes, LPVOID param);
typedef VOID SC_CALLBACK LPCWSTR_RECEIVER(LPCWSTR str, UINT str_length, LPVOID param);
typedef VOID SC_CALLBACK LPCSTR_RECEIVER(LPCSTR str, UINT str_length, LPVOID param);

// Called for each match of a selection; answering TRUE stops the enumeration.
typedef BOOL SC_CALLBACK SciterElementCallback(HELEMENT he, LPVOID param);

// Element event procedure: tag, element, event group, group-specific parameters.
typedef BOOL SC_CALLBACK ElementEventProc(LPVOID tag, HELEMENT he, UINT evtg, LPVOID prms);
typedef ElementEventProc* LPELEMENT_EVENT_PROC;

enum ELEMENT_STATE_BITS {
  STATE_LINK = 0x00000001,
  STATE_HOVER = 0x00000002,
  STATE_ACTIVE = 0x00000004,
  STATE_FOCUS = 0x00000008,
  STATE_VISITED = 0x00000010,
  STATE_CURRENT = 0x00000020,
  STATE_CHECKED = 0x00000040,
  STATE_DISABLED = 0x00000080,
  STATE_READONLY = 0x00000100,
  STATE_EXPANDED = 0x00000200,
  STATE_COLLAPSED = 0x00000400,
  STATE_INCOMPLETE = 0x00000800,
  STATE_ANIMATING = 0x00001000,
  STATE_FOCUSABLE = 0x00002000,
  STATE_ANCHOR = 0x00004000,
  STATE_SYNTHETIC = 0x00008000,
  STATE_OWNS_POPUP = 0x00010000,
  STATE_TABFOCUS = 0x00020000,
  STATE_EMPTY = 0x00040000,
  STATE_BUSY = 0x00080000,
  STATE_DRAG_OVER = 0x00100000,
  STATE_DROP_TARGET = 0x00200000,
  STATE_MOVING = 0x00400000,
  STATE_COPYING = 0x00800000,
  STATE_DRAG_SOURCE = 0x01000000,
  STATE_DROP_MARKER = 0x02000000,
  STATE_PRESSED = 0x04000000,
  STATE_POPUP = 0x08000000,
  STATE_IS_LTR = 0x10000000,
  STATE_IS_RTL = 0x20000000,
};

// Where SciterSetElementHtml puts the fragment.
enum SET_ELEMENT_HTML {
  SIH_REPLACE_CONTENT = 0,
  SIH_INSERT_AT_START = 1,
  SIH_APPEND_AFTER_LAST = 2,
  SOH_REPLACE = 3,
  SOH_INSERT_BEFORE = 4,
  SOH_INSERT_AFTER = 5,
};

// SciterGetElementLocation: one of the frames of reference or'ed with one of the boxes.
enum ELEMENT_AREAS {
  ROOT_RELATIVE = 0x01,
  SELF_RELATIVE = 0x02,
  CONTAINER_RELATIVE = 0x03,
  VIEW_RELATIVE = 0x04,
  CONTENT_BOX = 0x00,
  PADDING_BOX = 0x10,
  BORDER_BOX = 0x20,
  MARGIN_BOX = 0x30,
  BACK_IMAGE_AREA = 0x40,
  FORE_IMAGE_AREA = 0x50,
  SCROLLABLE_AREA = 0x60,
};

enum SCITER_SCROLL_FLAGS {
  SCROLL_TO_TOP = 0x01,
  SCROLL_SMOOTH = 0x10,
};

// ---- values -------------------------------------------------------------------------------------

typedef struct {
  UINT t;
  UINT u;
  UINT64 d;
} VALUE;

enum VALUE_TYPE {
  T_UNDEFINED = 0,
  T_NULL = 1,
  T_BOOL = 2,
  T_INT = 3,
  T_FLOAT = 4,
  T_STRING = 5,
  T_DATE = 6,
  T_CURRENCY = 7,
  T_LENGTH = 8,
  T_ARRAY = 9,
  T_MAP = 10,
  T_FUNCTION = 11,
  T_BYTES = 12,
  T_OBJECT = 13,
  T_DOM_OBJECT = 14,
};

enum VALUE_UNIT_TYPE_STRING {
  UT_STRING_STRING = 0,
  UT_STRING_ERROR = 1,
  UT_STRING_SECURE = 2,
  UT_STRING_SYMBOL = 0xFFFF,
};

enum VALUE_STRING_CVT_TYPE {
  CVT_SIMPLE = 0,
  CVT_JSON_LITERAL = 1,
  CVT_JSON_MAP = 2,
  CVT_XJSON_LITERAL = 3,
};

enum VALUE_RESULT {
  HV_OK_TRUE = -1,
  HV_OK = 0,
  HV_BAD_PARAMETER = 1,
  HV_INCOMPATIBLE_TYPE = 2,
};

UINT ValueInit(VALUE* pval);
UINT ValueClear(VALUE* pval);
UINT ValueCompare(const VALUE* pval1, const VALUE* pval2);  // HV_OK_TRUE when equal, HV_OK when not
UINT ValueCopy(VALUE* pdst, const VALUE* psrc);
UINT ValueIsolate(VALUE* pdst);
UINT ValueType(const VALUE* pval, UINT* pType, UINT* pUnits);
UINT ValueStringData(const VALUE* pval, LPCWSTR* pChars, UINT* pNumChars);
UINT ValueStringDataSet(VALUE* pval, LPCWSTR chars, UINT numChars, UINT units);
UINT ValueIntData(const VALUE* pval, INT* pData);
UINT ValueIntDataSet(VALUE* pval, INT data, UINT type, UINT units);
UINT ValueInt64Data(const VALUE* pval, INT64* pData);
UINT ValueInt64DataSet(VALUE* pval, INT64 data, UINT type, UINT units);
UINT ValueFloatData(const VALUE* pval, double* pData);
UINT ValueFloatDataSet(VALUE* pval, double data, UINT type, UINT units);
UINT ValueElementsCount(const VALUE* pval, INT* pn);
UINT ValueNthElementValue(const VALUE* pval, INT n, VALUE* pretval);
UINT ValueNthElementValueSet(VALUE* pval, INT n, const VALUE* pval_to_set);
UINT ValueNthElementKey(const VALUE* pval, INT n, VALUE* pretval);
UINT ValueSetValueToKey(VALUE* pval, const VALUE* pkey, const VALUE* pval_to_set);
UINT ValueGetValueOfKey(const VALUE* pval, const VALUE* pkey, VALUE* pretval);
// Converts the value in place to its text (T_STRING).
UINT ValueToString(VALUE* pval, UINT how);
UINT ValueFromString(VALUE* pval, LPCWSTR str, UINT strLength, UINT how);

// ---- elements -----------------------------------------------------------------------------------

SCDOM_RESULT Sciter_UseElement(HELEMENT he);
SCDOM_RESULT Sciter_UnuseElement(HELEMENT he);

SCDOM_RESULT SciterGetRootElement(HWINDOW hwnd, HELEMENT* phe);
SCDOM_RESULT SciterGetChildrenCount(HELEMENT he, UINT* count);
SCDOM_RESULT SciterGetNthChild(HELEMENT he, UINT n, HELEMENT* phe);
SCDOM_RESULT SciterGetParentElement(HELEMENT he, HELEMENT* p_parent_he);
SCDOM_RESULT SciterGetElementIndex(HELEMENT he, UINT* p_index);

SCDOM_RESULT SciterGetElementHtmlCB(HELEMENT he, BOOL outer, LPCBYTE_RECEIVER* rcv, LPVOID rcv_param);
SCDOM_RESULT SciterSetElementHtml(HELEMENT he, const BYTE* html, UINT htmlLength, UINT where);
SCDOM_RESULT SciterGetElementTextCB(HELEMENT he, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param);
SCDOM_RESULT SciterSetElementText(HELEMENT he, LPCWSTR utf16, UINT length);

SCDOM_RESULT SciterGetAttributeCount(HELEMENT he, LPUINT p_count);
SCDOM_RESULT SciterGetNthAttributeNameCB(HELEMENT he, UINT n, LPCSTR_RECEIVER* rcv, LPVOID rcv_param);
SCDOM_RESULT SciterGetNthAttributeValueCB(HELEMENT he, UINT n, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param);
// A missing attribute answers SCDOM_OK_NOT_HANDLED and calls no receiver.
SCDOM_RESULT SciterGetAttributeByNameCB(HELEMENT he, LPCSTR name, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param);
// A null value removes the attribute.
SCDOM_RESULT SciterSetAttributeByName(HELEMENT he, LPCSTR name, LPCWSTR value);
SCDOM_RESULT SciterClearAttributes(HELEMENT he);

SCDOM_RESULT SciterGetStyleAttributeCB(HELEMENT he, LPCSTR name, LPCWSTR_RECEIVER* rcv, LPVOID rcv_param);
// A null value drops the runtime style property.
SCDOM_RESULT SciterSetStyleAttribute(HELEMENT he, LPCSTR name, LPCWSTR value);

SCDOM_RESULT SciterGetElementState(HELEMENT he, UINT* pstateBits);
SCDOM_RESULT SciterSetElementState(HELEMENT he, UINT stateBitsToSet, UINT stateBitsToClear, BOOL updateView);

SCDOM_RESULT SciterGetElementType(HELEMENT he, LPCSTR* p_type);
SCDOM_RESULT SciterGetElementTypeCB(HELEMENT he, LPCSTR_RECEIVER* rcv, LPVOID rcv_param);
SCDOM_RESULT SciterGetElementUID(HELEMENT he, UINT* puid);
SCDOM_RESULT SciterGetElementByUID(HWINDOW hwnd, UINT uid, HELEMENT* phe);
SCDOM_RESULT SciterGetElementHwnd(HELEMENT he, HWINDOW* p_hwnd, BOOL rootWindow);
SCDOM_RESULT SciterGetElementLocation(HELEMENT he, LPRECT p_location, UINT areas);
SCDOM_RESULT SciterScrollToView(HELEMENT he, UINT SciterScrollFlags);
SCDOM_RESULT SciterUpdateElement(HELEMENT he, BOOL andForceRender);
SCDOM_RESULT SciterIsElementVisible(HELEMENT he, BOOL* pVisible);
SCDOM_RESULT SciterIsElementEnabled(HELEMENT he, BOOL* pEnabled);

SCDOM_RESULT SciterCreateElement(LPCSTR tagname, LPCWSTR textOrNull, HELEMENT* phe);
SCDOM_RESULT SciterCloneElement(HELEMENT he, HELEMENT* phe);
SCDOM_RESULT SciterInsertElement(HELEMENT he, HELEMENT hparent, UINT index);
SCDOM_RESULT SciterDetachElement(HELEMENT he);
SCDOM_RESULT SciterDeleteElement(HELEMENT he);

SCDOM_RESULT SciterSelectElements(HELEMENT he, LPCSTR CSS_selectors, SciterElementCallback* callback, LPVOID param);
SCDOM_RESULT SciterSelectElementsW(HELEMENT he, LPCWSTR CSS_selectors, SciterElementCallback* callback,
                                   LPVOID param);
// The nearest of the element and its ancestors that matches, looking at depth elements at most
// (1: the element itself only, 0: no limit); none found is SCDOM_OK with a null handle.
SCDOM_RESULT SciterSelectParent(HELEMENT he, LPCSTR selector, UINT depth, HELEMENT* heFound);
SCDOM_RESULT SciterSelectParentW(HELEMENT he, LPCWSTR selector, UINT depth, HELEMENT* heFound);

SCDOM_RESULT SciterGetValue(HELEMENT he, VALUE* pval);
SCDOM_RESULT SciterSetValue(HELEMENT he, const VALUE* pval);
