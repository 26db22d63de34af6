// The receiving end of streamed files (see file_stream.h for the exchange);
// its entry point is handleStreamOffer in inbound.h, its partial files are
// kept by PartialFiles.
#pragma once

#include "peer/partial_files.h"
