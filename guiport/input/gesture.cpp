// Placeholder until the gesture translation lands: the library's plain translation.
#include "guiport/input/gesture.h"

void guiport::ParseEvent(PLWEVENT lwe) {
    ::ParseEvent(lwe);
}
