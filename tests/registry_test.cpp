#include <gtest/gtest.h>

#include "gl_context.h"
#include "test_support.h"
#include "texture_registry.h"
