// Placeholder: filled by its area.
#pragma once

#include "winsim/winerror.h"
