// The room for the enrolment program's variables, written in by secure_boot.py after the link
// (see enrol.cpp for the layout); until then it holds only its mark.

    .section .efi_app_room, "a", %progbits
    .balign 16
    .global enrol_bundle
    .hidden enrol_bundle
enrol_bundle:
    .ascii "KORVA-ENROL-ROOM"
    .space 0x8000 - 16
    .global enrol_bundle_end
    .hidden enrol_bundle_end
enrol_bundle_end:
