// The transcript and notes commands: store a whole transcript or append one segment (both also
// replace the recording's transcript column with the plain-text form), load the transcript in all
// its forms, and save or load the notes file.
#pragma once

#include "dispatch/dispatch.h"

namespace commands::transcript {

dispatch::CommandTable transcript_commands();

}  // namespace commands::transcript
