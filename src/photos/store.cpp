#include "photos/store.hpp"
