#include "guiport/font/kpf.h"

FONTOPS __mg_kpf_ops = {};
