// Streams PCM through one of the voicecodec encoders.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "voiceenc_options.h"

namespace voiceenc {

// Reads all of in, writes the encoded stream to out. Returns a Status; on failure the
// message (without the program name) is in *error. What was encoded before a truncated
// end has been written.
int encode_stream(const Options &opt, std::istream &in, std::ostream &out, std::string *error);

// The whole command: options, files, messages on err prefixed "voiceenc: ".
int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err);

}  // namespace voiceenc
