// The identity record of one executable, compiled into it with ORLET_CODESIGN_IDENTIFIER
// and ORLET_CODESIGN_TEAM defined as string literals (see orlet_codesign_identity(), which
// admits only letters, digits, '.' and '-', so both can be placed in assembler strings).
// Written in assembler so that the note keeps the 4-byte alignment readers expect.

#ifndef ORLET_CODESIGN_IDENTIFIER
#error "ORLET_CODESIGN_IDENTIFIER must be defined"
#endif
#ifndef ORLET_CODESIGN_TEAM
#error "ORLET_CODESIGN_TEAM must be defined"
#endif

// Owner "Orlet" (name size 6), type 0x4f4c4931, descriptor: identifier NUL team NUL.
asm(".pushsection .note.orlet.identity,\"a\",@note\n"
    ".balign 4\n"
    ".long 6\n"
    ".long 2f - 1f\n"
    ".long 0x4f4c4931\n"
    ".asciz \"Orlet\"\n"
    ".balign 4\n"
    "1: .asciz \"" ORLET_CODESIGN_IDENTIFIER
    "\"\n"
    ".asciz \"" ORLET_CODESIGN_TEAM
    "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
