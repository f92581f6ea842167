// The folder sync moved to platform/files.h with the rest of the writing of
// files beside their target. This header stays only while the record store
// (recman/store.cpp) still includes it; nothing new uses it.
#pragma once

#include "platform/files.h"
