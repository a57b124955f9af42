// The user's and the system's locale, from the "locale" facts of machine.json
// ({"user": LCID, "system": LCID, "ui": LANGID}).
#pragma once

#include "winsim/base.h"


LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
