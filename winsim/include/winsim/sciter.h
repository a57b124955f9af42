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
// A box whose overflow is not visible: its scroll position, its padding box (view relative) and
// the size of its content; any other element answers SCDOM_OPERATION_FAILED.
SCDOM_RESULT SciterGetScrollInfo(HELEMENT he, LPPOINT scrollPos, LPRECT viewRect, LPSIZE contentSize);
// Kept within what the content allows.
SCDOM_RESULT SciterSetScrollPos(HELEMENT he, POINT scrollPos, BOOL smooth);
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

// ---- windows --------------------------------------------------------------------------------------

// Host notifications (SciterSetCallback).
enum SC_NOTIFICATION_CODES {
  SC_LOAD_DATA = 0x01,
  SC_DATA_LOADED = 0x02,
  SC_ATTACH_BEHAVIOR = 0x04,
  SC_ENGINE_DESTROYED = 0x05,
  SC_POSTED_NOTIFICATION = 0x06,
  SC_GRAPHICS_CRITICAL_FAILURE = 0x07,
};

// What the host answers to SC_LOAD_DATA. Bytes handed over by SciterDataReady during the
// notification (or put into outData) are used whatever the answer; without them LOAD_OK lets the
// kit load the address itself: files of the machine, never the network.
enum SC_LOAD_DATA_RETURN_CODES {
  LOAD_OK = 0,
  LOAD_DISCARD = 1,
  LOAD_DELAYED = 2,
  LOAD_MYSELF = 3,
};

enum SciterResourceType {
  RT_DATA_HTML = 0,
  RT_DATA_IMAGE = 1,
  RT_DATA_STYLE = 2,
  RT_DATA_CURSOR = 3,
  RT_DATA_SCRIPT = 4,
  RT_DATA_RAW = 5,
  RT_DATA_FONT = 6,
  RT_DATA_SOUND = 7,
};

typedef struct SCITER_CALLBACK_NOTIFICATION {
  UINT code;
  HWINDOW hwnd;
} SCITER_CALLBACK_NOTIFICATION, *LPSCITER_CALLBACK_NOTIFICATION;

typedef struct SCN_LOAD_DATA {
  UINT code;
  HWINDOW hwnd;
  LPCWSTR uri;
  LPCBYTE outData;
  UINT outDataSize;
  UINT dataType;
  LPVOID requestId;
  HWINDOW principal;
  HWINDOW initiator;
} SCN_LOAD_DATA, *LPSCN_LOAD_DATA;

typedef struct SCN_DATA_LOADED {
  UINT code;
  HWINDOW hwnd;
  LPCWSTR uri;
  LPCBYTE data;
  UINT dataSize;
  UINT dataType;
  UINT status;  // 0: loaded; otherwise nothing came
} SCN_DATA_LOADED, *LPSCN_DATA_LOADED;

typedef struct SCN_ATTACH_BEHAVIOR {
  UINT code;
  HWINDOW hwnd;
  HELEMENT element;
  LPCSTR behaviorName;
  LPELEMENT_EVENT_PROC elementProc;
  LPVOID elementTag;
} SCN_ATTACH_BEHAVIOR, *LPSCN_ATTACH_BEHAVIOR;

typedef struct SCN_POSTED_NOTIFICATION {
  UINT code;
  HWINDOW hwnd;
  UINT_PTR wparam;
  UINT_PTR lparam;
  UINT_PTR lreturn;
} SCN_POSTED_NOTIFICATION, *LPSCN_POSTED_NOTIFICATION;

typedef UINT SC_CALLBACK SciterHostCallback(LPSCITER_CALLBACK_NOTIFICATION pns, LPVOID callbackParam);
typedef SciterHostCallback* LPSciterHostCallback;

enum SCITER_RT_OPTIONS {
  SCITER_SMOOTH_SCROLL = 1,
  SCITER_CONNECTION_TIMEOUT = 2,
  SCITER_HTTPS_ERROR = 3,
  SCITER_FONT_SMOOTHING = 4,
  SCITER_TRANSPARENT_WINDOW = 6,
  SCITER_SET_GPU_BLACKLIST = 7,
  SCITER_SET_SCRIPT_RUNTIME_FEATURES = 8,
  SCITER_SET_GFX_LAYER = 9,
  SCITER_SET_DEBUG_MODE = 10,
  SCITER_SET_UX_THEMING = 11,
  SCITER_ALPHA_WINDOW = 12,
  SCITER_SET_INIT_SCRIPT = 13,
  SCITER_SET_MAIN_WINDOW = 14,
  SCITER_SET_MAX_HTTP_DATA_LENGTH = 15,
};

LPCWSTR SciterClassName();
// The kit's share of a window procedure: call it first with every message; when *pbHandled
// comes back TRUE its answer is the procedure's. It leaves WM_CREATE, WM_DESTROY, WM_CLOSE,
// WM_SIZE, WM_ERASEBKGND and the non-client messages to the host (it only notes sizes and
// the end of the window), and turns mouse and key messages into DOM events.
LRESULT SciterProcND(HWINDOW hwnd, UINT msg, WPARAM wParam, LPARAM lParam, BOOL* pbHandled);
VOID SciterSetCallback(HWINDOW hwnd, LPSciterHostCallback cb, LPVOID cbParam);
// Parses the bytes as the window's document under baseUrl; style sheets, images, includes and
// frames are asked for through the host callback as they are met.
BOOL SciterLoadHtml(HWINDOW hwnd, LPCBYTE html, UINT htmlSize, LPCWSTR baseUrl);
BOOL SciterLoadFile(HWINDOW hwnd, LPCWSTR url);
// The bytes of the address being asked for (during SC_LOAD_DATA).
BOOL SciterDataReady(HWINDOW hwnd, LPCWSTR uri, LPCBYTE data, UINT dataLength);
// hwnd null: the process-wide options. Every option is kept, known or not.
BOOL SciterSetOption(HWINDOW hwnd, UINT option, UINT_PTR value);
// A map of names to values; the window and all its frames share them.
BOOL SciterSetMediaVars(HWINDOW hwnd, const VALUE* mediaVars);
BOOL SciterSetMediaType(HWINDOW hwnd, LPCWSTR mediaType);
UINT SciterGetMinWidth(HWINDOW hwnd);
UINT SciterGetMinHeight(HWINDOW hwnd, UINT width);
VOID SciterUpdateWindow(HWINDOW hwnd);
// The innermost element at a point of the window's client area (frames entered); SCDOM_OK
// with a null handle where there is none.
SCDOM_RESULT SciterFindElement(HWINDOW hwnd, POINT pt, HELEMENT* phe);

// ---- events -------------------------------------------------------------------------------------

enum EVENT_GROUPS {
  HANDLE_INITIALIZATION = 0x0000,
  HANDLE_MOUSE = 0x0001,
  HANDLE_KEY = 0x0002,
  HANDLE_FOCUS = 0x0004,
  HANDLE_SCROLL = 0x0008,
  HANDLE_TIMER = 0x0010,
  HANDLE_SIZE = 0x0020,
  HANDLE_DRAW = 0x0040,
  HANDLE_DATA_ARRIVED = 0x080,
  HANDLE_BEHAVIOR_EVENT = 0x0100,
  HANDLE_METHOD_CALL = 0x0200,
  HANDLE_SCRIPTING_METHOD_CALL = 0x0400,
  HANDLE_TISCRIPT_METHOD_CALL = 0x0800,
  HANDLE_EXCHANGE = 0x1000,
  HANDLE_GESTURE = 0x2000,
  HANDLE_ALL = 0xFFFF,
  SUBSCRIPTIONS_REQUEST = 0xFFFFFFFF,
};

// Phase flags or'ed into an event's command.
enum PHASE_MASK {
  BUBBLING = 0,
  SINKING = 0x8000,
  HANDLED = 0x10000,
};

enum INITIALIZATION_EVENTS {
  BEHAVIOR_DETACH = 0,
  BEHAVIOR_ATTACH = 1,
};
typedef struct INITIALIZATION_PARAMS {
  UINT cmd;
} INITIALIZATION_PARAMS;

enum MOUSE_EVENTS {
  MOUSE_ENTER = 0,
  MOUSE_LEAVE = 1,
  MOUSE_MOVE = 2,
  MOUSE_UP = 3,
  MOUSE_DOWN = 4,
  MOUSE_DCLICK = 5,
  MOUSE_WHEEL = 6,
  MOUSE_TICK = 7,
  MOUSE_IDLE = 8,
  MOUSE_CLICK = 0xFF,
};
enum MOUSE_BUTTONS {
  MAIN_MOUSE_BUTTON = 1,
  PROP_MOUSE_BUTTON = 2,
  MIDDLE_MOUSE_BUTTON = 4,
};
enum KEYBOARD_STATES {
  CONTROL_KEY_PRESSED = 0x1,
  SHIFT_KEY_PRESSED = 0x2,
  ALT_KEY_PRESSED = 0x4,
};
typedef struct MOUSE_PARAMS {
  UINT cmd;
  HELEMENT target;
  POINT pos;       // relative to the target
  POINT pos_view;  // relative to the window
  UINT button_state;
  UINT alt_state;
  UINT cursor_type;
  BOOL is_on_icon;
  HELEMENT dragging;
  UINT dragging_mode;
} MOUSE_PARAMS;

enum KEY_EVENTS {
  KEY_DOWN = 0,
  KEY_UP = 1,
  KEY_CHAR = 2,
};
typedef struct KEY_PARAMS {
  UINT cmd;
  HELEMENT target;
  UINT key_code;
  UINT alt_state;
} KEY_PARAMS;

enum FOCUS_EVENTS {
  FOCUS_LOST = 0,
  FOCUS_GOT = 1,
};
typedef struct FOCUS_PARAMS {
  UINT cmd;
  HELEMENT target;
  BOOL by_mouse_click;
  BOOL cancel;
} FOCUS_PARAMS;

typedef struct TIMER_PARAMS {
  UINT_PTR timerId;
} TIMER_PARAMS;

typedef struct METHOD_PARAMS {
  UINT methodID;
} METHOD_PARAMS;

enum BEHAVIOR_EVENTS {
  BUTTON_CLICK = 0,
  BUTTON_PRESS = 1,
  BUTTON_STATE_CHANGED = 2,
  EDIT_VALUE_CHANGING = 3,
  EDIT_VALUE_CHANGED = 4,
  SELECT_SELECTION_CHANGED = 5,
  SELECT_STATE_CHANGED = 6,
  POPUP_REQUEST = 7,
  POPUP_READY = 8,
  POPUP_DISMISSED = 9,
  MENU_ITEM_ACTIVE = 0xA,
  MENU_ITEM_CLICK = 0xB,
  CONTEXT_MENU_REQUEST = 0x10,
  VISIUAL_STATUS_CHANGED = 0x11,
  VISUAL_STATUS_CHANGED = 0x11,
  DISABLED_STATUS_CHANGED = 0x12,
  POPUP_DISMISSING = 0x13,
  CONTENT_CHANGED = 0x15,
  HYPERLINK_CLICK = 0x80,
  DOCUMENT_COMPLETE = 0x93,
  FIRST_APPLICATION_EVENT_CODE = 0x100,
};

// Why a button was clicked (the reason of BUTTON_CLICK).
enum CLICK_REASON {
  BY_MOUSE_CLICK = 0,
  BY_KEY_CLICK = 1,
  SYNTHESIZED = 2,
  BY_MOUSE_ON_ICON = 3,
};
enum EDIT_CHANGED_REASON {
  BY_INS_CHAR = 0,
  BY_INS_CHARS = 1,
  BY_DEL_CHAR = 2,
  BY_DEL_CHARS = 3,
  BY_UNDO_REDO = 4,
};

typedef struct BEHAVIOR_EVENT_PARAMS {
  UINT cmd;
  HELEMENT heTarget;  // where the event is delivered
  HELEMENT he;        // the source
  UINT_PTR reason;
  VALUE data;
  LPCWSTR name;
} BEHAVIOR_EVENT_PARAMS;

// A handler on an element: on attachment the kit asks for its subscription (SUBSCRIPTIONS_REQUEST
// with a UINT* mask; not handled means every group) and sends HANDLE_INITIALIZATION with
// BEHAVIOR_ATTACH; detaching sends BEHAVIOR_DETACH. The same procedure and tag twice is one handler.
SCDOM_RESULT SciterAttachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag);
SCDOM_RESULT SciterDetachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag);
inline SCDOM_RESULT Sciter_AttachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag) {
  return SciterAttachEventHandler(he, pep, tag);
}
inline SCDOM_RESULT Sciter_DetachEventHandler(HELEMENT he, LPELEMENT_EVENT_PROC pep, LPVOID tag) {
  return SciterDetachEventHandler(he, pep, tag);
}
// A handler of the whole window: it sees the events of every element of the window and of its
// frames, before every element in the sinking phase and after every element in the bubbling one.
SCDOM_RESULT SciterWindowAttachEventHandler(HWINDOW hwnd, LPELEMENT_EVENT_PROC pep, LPVOID tag, UINT subscription);
SCDOM_RESULT SciterWindowDetachEventHandler(HWINDOW hwnd, LPELEMENT_EVENT_PROC pep, LPVOID tag);

// Behaviour events at an element: sent at once, or posted through the window's message queue
// and delivered later on the window's thread (from its SciterProcND). The source defaults to
// the element itself.
SCDOM_RESULT SciterSendEvent(HELEMENT he, UINT appEventCode, HELEMENT heSource, UINT_PTR reason, BOOL* handled);
SCDOM_RESULT SciterPostEvent(HELEMENT he, UINT appEventCode, HELEMENT heSource, UINT_PTR reason);
SCDOM_RESULT SciterFireEvent(const BEHAVIOR_EVENT_PARAMS* evt, BOOL post, BOOL* handled);
