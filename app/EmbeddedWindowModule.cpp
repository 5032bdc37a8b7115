// The window module's file, built into the launcher's executable so that the
// launcher stays one file to copy.
asm(".pushsection .rodata.tavrion_window_module, \"a\", @progbits\n"
    ".balign 64\n"
    ".globl tavrion_window_module_begin\n"
    ".hidden tavrion_window_module_begin\n"
    "tavrion_window_module_begin:\n"
    ".incbin \"" TAVRION_WINDOW_MODULE "\"\n"
    ".globl tavrion_window_module_end\n"
    ".hidden tavrion_window_module_end\n"
    "tavrion_window_module_end:\n"
    ".popsection\n");
