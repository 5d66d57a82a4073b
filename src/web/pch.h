#pragma once

// The web layer's precompiled header: the shared one, and the HTTP server library, which only
// this layer includes.

#include "base/pch.h"

#include <httplib.h>
