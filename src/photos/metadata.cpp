#include "photos/metadata.hpp"
