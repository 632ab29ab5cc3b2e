#include "velka/manager.h"
