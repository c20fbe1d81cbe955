// The program's resource table, registered by the application.
#pragma once

#include "platform/gui/window.h"

extern const TResource* const ArenaResources;
