# The two places where control passes between the program's C++ and the PC's interrupts:
# calls into BIOS and DOS services (INT n with a block of registers), and the entries through
# which hardware interrupts reach C++ handlers. Plus the two DOS handlers the program keeps for
# itself: Ctrl-Break only asks, and a critical error fails the call instead of asking the user.
        .code16

# void dos_call_interrupt(uint32_t number, dos::Registers* registers)
# Loads AX BX CX DX SI DI DS ES from the block, runs INT number, and stores them back with the
# flags. Every other register, the upper halves included, is as it was.
        .section .text.dos_call_interrupt, "ax"
        .globl  dos_call_interrupt
dos_call_interrupt:
        pushal
        push    %ds
        push    %es
        movl    40(%esp), %eax          # 32 (pushal) + 4 (DS, ES) + 4 (return address)
        movb    %al, interrupt_number
        jmp     1f                      # the processor fetches the patched byte afresh
1:      movl    44(%esp), %ebx
        push    %bx                     # the block, for after the call
        mov     0(%bx), %ax
        mov     4(%bx), %cx
        mov     6(%bx), %dx
        mov     8(%bx), %si
        mov     10(%bx), %di
        mov     14(%bx), %es
        push    12(%bx)
        mov     2(%bx), %bx
        pop     %ds
        .byte   0xcd                    # INT imm8
interrupt_number:
        .byte   0
        pushf
        push    %ds
        push    %bx
        push    %cs
        pop     %ds
        mov     %sp, %bp
        mov     6(%bp), %bx             # the block
        mov     %ax, 0(%bx)
        mov     %cx, 4(%bx)
        mov     %dx, 6(%bx)
        mov     %si, 8(%bx)
        mov     %di, 10(%bx)
        mov     %es, 14(%bx)
        popw    2(%bx)
        popw    12(%bx)
        popw    16(%bx)
        add     $2, %sp
        pop     %es
        pop     %ds
        popal
        movzwl  %sp, %esp               # 16-bit code may have left the upper half set
        cld
        retl

# Entries of hardware interrupts bound to C++ handlers (platform::set_vector). Each entry pushes
# its slot and joins the common part, which saves every register, moves to a stack of its own
# in the program's segment (the interrupt may come while DOS or the BIOS runs on theirs, where
# SS is not the program's), calls dos_interrupt_handlers[slot] and returns with IRET. The
# handler runs with interrupts disabled, as the processor entered it.
        .section .text.dos_interrupt_entries, "ax"
        .globl  dos_interrupt_entry_offsets
entry_0: push   $0
        jmp     entry_common
entry_1: push   $1
        jmp     entry_common
entry_2: push   $2
        jmp     entry_common
entry_3: push   $3
        jmp     entry_common
entry_common:
        pushal
        push    %ds
        push    %es
        push    %fs
        push    %gs
        mov     %sp, %bp
        movzwl  40(%bp), %ebx           # the slot, above 32 (pushal) + 8 (segments)
        mov     %cs, %ax
        mov     %ax, %ds
        mov     %ax, %es
        mov     %ss, interrupted_ss
        movl    %esp, interrupted_esp
        mov     %ax, %ss
        movl    $interrupt_stack_top, %esp
        cld
        movl    dos_interrupt_handlers(,%ebx,4), %eax
        testl   %eax, %eax
        jz      2f
        calll   *%eax
2:      mov     interrupted_ss, %ss
        movl    interrupted_esp, %esp
        pop     %gs
        pop     %fs
        pop     %es
        pop     %ds
        popal
        add     $2, %sp
        iret

        .section .rodata.dos_interrupt_entries, "a"
dos_interrupt_entry_offsets:
        .word   entry_0, entry_1, entry_2, entry_3

        .section .bss.dos_interrupt_entries, "aw", @nobits
        .balign 4
interrupted_esp:
        .skip   4
interrupted_ss:
        .skip   2
        .balign 16
interrupt_stack:
        .skip   1024
interrupt_stack_top:

# INT 23h, Ctrl-Break or Ctrl-C seen by DOS: the program notes it (dos::break_requested) and
# goes on, so that it always leaves through its own exit, which puts the machine back. INT 1Bh,
# Ctrl-Break seen by the BIOS's keyboard handler, comes here too and is noted at once: DOS would
# raise INT 23h only at its next console call, and the program reads keys from the BIOS. DOS
# does not put that vector back at exit: the program does (dos::take_vector).
        .section .text.dos_break_handler, "ax"
        .globl  dos_break_handler
dos_break_handler:
        movb    $1, %cs:dos_break_flag
        iret

# INT 24h, a critical error (a drive not ready, a write-protected disk): fail the call (AL = 3,
# DOS 3.0 and later), so it returns an error to the program instead of DOS asking the user
# "Abort, Retry, Fail" and perhaps ending the program behind its back.
        .section .text.dos_critical_error_handler, "ax"
        .globl  dos_critical_error_handler
dos_critical_error_handler:
        mov     $3, %al
        iret

# INT 0, a division fault: there is no going on from it (the processor would run the division
# again), so the program leaves through its own exit, which puts the machine back, on its own
# stack in its own segment.
        .section .text.dos_division_fault_handler, "ax"
        .globl  dos_division_fault_handler
dos_division_fault_handler:
        cli
        mov     %cs, %ax
        mov     %ax, %ds
        mov     %ax, %es
        mov     %ax, %ss
        movl    $interrupt_stack_top, %esp
        cld
        sti
        calll   dos_division_fault
