// The one source of a precompiled-header host (cmake/Kelto.cmake): the targets that share its
// header compile with its flags, so the host only has to exist and build it.
