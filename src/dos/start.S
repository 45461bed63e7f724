# The program's first instructions. DOS enters a .COM at offset 100h with CS = DS = ES = SS =
# the program segment prefix and the rest of the segment (if it has one) as stack. Everything
# after the processor check is 32-bit code with operand-size prefixes, which an 8086 or a 286
# would run as something else, so the check comes first and uses nothing but 16-bit code.
        .code16
        .section .text.dos_start, "ax"
        .globl dos_start
dos_start:
        # An 8086 or 80186 keeps flag bits 12-15 set whatever is loaded; a 286 in real mode
        # keeps bits 12-14 clear. Only a 386 or later takes both patterns.
        pushf
        pop     %cx                     # the flags as DOS left them
        mov     %cx, %ax
        and     $0x0fff, %ax
        push    %ax
        popf
        pushf
        pop     %ax
        and     $0xf000, %ax
        cmp     $0xf000, %ax
        je      not_386
        mov     %cx, %ax
        or      $0x7000, %ax
        push    %ax
        popf
        pushf
        pop     %ax
        push    %cx
        popf
        test    $0x7000, %ax
        jz      not_386

        # The code assumes one whole segment: word 2 of the prefix is the first paragraph past
        # the memory DOS gave the program.
        mov     2, %ax
        mov     %cs, %dx
        sub     %dx, %ax
        cmp     $0x1000, %ax
        jb      short_of_memory

        cli
        mov     %cs, %ax
        mov     %ax, %ds
        mov     %ax, %es
        mov     %ax, %ss
        movl    $__stack_top, %esp      # the upper half zero, as addressing through ESP needs
        sti
        cld
        # DOS loads only the file: what lies past it is whatever memory held before.
        mov     $__bss_start, %di
        mov     $__bss_end, %cx
        sub     %di, %cx
        xor     %al, %al
        rep stosb
        xorl    %ebp, %ebp
        calll   dos_run                 # C++; ends the program itself
        # dos_run never returns; should it, end with a status that says something went wrong.
        mov     $0x4cff, %ax
        int     $0x21

not_386:
        mov     $message_not_386, %dx
        jmp     refuse
short_of_memory:
        mov     $message_short_of_memory, %dx
refuse:
        mov     $0x09, %ah              # write a $-terminated string
        int     $0x21
        mov     $0x4c01, %ax
        int     $0x21

message_not_386:
        .ascii  "This program needs a 386 or later processor.\r\n$"
message_short_of_memory:
        .ascii  "Not enough memory: this program needs 64 KiB.\r\n$"
