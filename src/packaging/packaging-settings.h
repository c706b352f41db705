// The settings of the packaging options: the record, its root, the clamp
// of modification times and the record's extra fields.
#ifndef QS_PACKAGING_SETTINGS_H
#define QS_PACKAGING_SETTINGS_H

#include "digest.h"

#include <ctime>

namespace qs {

struct Packaging_settings {
  const char *record_name = nullptr;             // --record=FILE
  const char *record_root = nullptr;             // --record-root=DIR
  bool clamp_mtime = false;                      // --clamp-mtime
  const char *clamp_mtime_arg = nullptr;         // --clamp-mtime=EPOCH; null: SOURCE_DATE_EPOCH
  time_t clamp_epoch = 0;                        // the EPOCH, read by validate
  Digest_algo record_digest = Digest_algo::none; // --record-digest[=ALGO]
  const char *record_tags = nullptr;             // --record-tags=TAGS
};

} // namespace qs

#endif
