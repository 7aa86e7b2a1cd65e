// The table the tests serve: the program's pages (web/) with the tests' fixtures (tests/pages/),
// generated at build time like the program's own table, which holds web/ alone.
#pragma once

#include "framework/assets/assets.h"

namespace zelqo::assets {

const EmbeddedTable& test_pages_table();

}  // namespace zelqo::assets
