// The result type lives in base/ so that the platform backends, which sit below the framework,
// can use it too; the framework's code keeps this name.
#pragma once

#include "base/result.h"
