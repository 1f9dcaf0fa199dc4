#pragma once

#include "shared/AppLogger.h"

namespace tessarine::DownloadUtils {

/// The downloader's process-wide logger (category "DownloadUtils").
const AppLogger& downloadLogger();

}  // namespace tessarine::DownloadUtils
