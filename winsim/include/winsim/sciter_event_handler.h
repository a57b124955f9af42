// The kit's element event handler base: one virtual operation per event group, and the
// element procedure that dispatches to them. Every operation answers "not handled" by default.
#pragma once

#include "winsim/sciter.h"

namespace sciter {

class event_handler {
 public:
  virtual ~event_handler() = default;

  virtual void attached(HELEMENT) {}
  virtual void detached(HELEMENT) {}
  // Not handled: the kit sends every group.
  virtual bool subscription(HELEMENT, UINT& /*event_groups*/) { return false; }
  virtual bool handle_mouse(HELEMENT, MOUSE_PARAMS&) { return false; }
  virtual bool handle_key(HELEMENT, KEY_PARAMS&) { return false; }
  virtual bool handle_focus(HELEMENT, FOCUS_PARAMS&) { return false; }
  virtual bool handle_timer(HELEMENT, TIMER_PARAMS&) { return false; }
  virtual void handle_size(HELEMENT) {}
  virtual bool handle_scroll(HELEMENT, LPVOID) { return false; }
  virtual bool handle_draw(HELEMENT, LPVOID) { return false; }
  virtual bool handle_data_arrived(HELEMENT, LPVOID) { return false; }
  virtual bool handle_event(HELEMENT, BEHAVIOR_EVENT_PARAMS&) { return false; }
  virtual bool handle_method_call(HELEMENT, METHOD_PARAMS&) { return false; }
  virtual bool handle_scripting_call(HELEMENT, LPVOID) { return false; }
  virtual bool handle_exchange(HELEMENT, LPVOID) { return false; }
  virtual bool handle_gesture(HELEMENT, LPVOID) { return false; }

  // The procedure to attach with the handler as its tag.
  static BOOL SC_CALLBACK element_proc(LPVOID tag, HELEMENT he, UINT evtg, LPVOID prms) {
    auto* self = static_cast<event_handler*>(tag);
    if (!self) return FALSE;
    switch (evtg) {
      case SUBSCRIPTIONS_REQUEST: return self->subscription(he, *static_cast<UINT*>(prms));
      case HANDLE_INITIALIZATION:
        if (static_cast<INITIALIZATION_PARAMS*>(prms)->cmd == BEHAVIOR_DETACH) self->detached(he);
        else self->attached(he);
        return TRUE;
      case HANDLE_MOUSE: return self->handle_mouse(he, *static_cast<MOUSE_PARAMS*>(prms));
      case HANDLE_KEY: return self->handle_key(he, *static_cast<KEY_PARAMS*>(prms));
      case HANDLE_FOCUS: return self->handle_focus(he, *static_cast<FOCUS_PARAMS*>(prms));
      case HANDLE_TIMER: return self->handle_timer(he, *static_cast<TIMER_PARAMS*>(prms));
      case HANDLE_SIZE: self->handle_size(he); return FALSE;
      case HANDLE_SCROLL: return self->handle_scroll(he, prms);
      case HANDLE_DRAW: return self->handle_draw(he, prms);
      case HANDLE_DATA_ARRIVED: return self->handle_data_arrived(he, prms);
      case HANDLE_BEHAVIOR_EVENT: return self->handle_event(he, *static_cast<BEHAVIOR_EVENT_PARAMS*>(prms));
      case HANDLE_METHOD_CALL: return self->handle_method_call(he, *static_cast<METHOD_PARAMS*>(prms));
      case HANDLE_SCRIPTING_METHOD_CALL: return self->handle_scripting_call(he, prms);
      case HANDLE_EXCHANGE: return self->handle_exchange(he, prms);
      case HANDLE_GESTURE: return self->handle_gesture(he, prms);
      default: return FALSE;
    }
  }
};

}  // namespace sciter
