/* A DOS .COM image: DOS loads the file at offset 100h of a segment of its own, right after the
   program segment prefix, and jumps to its first byte. So the start-up code comes first, then
   the code, read-only data and data; .bss follows the file's end and is cleared by the start-up.
   Above it, up to the stack, lie the blocks the arena hands out at start-up. The file is
   linked as ELF and made flat by objcopy. */
OUTPUT_ARCH(i386)
ENTRY(dos_start)

/* The stack: its top, aligned, and the bottom the arena never passes. */
__stack_top = 0xFFF0;
__stack_limit = 0x10000 - 0x2000;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.dos_start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    *(.data .data.*)
  }
  __file_end = .;
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  /* What a program reserves for the blocks the arena hands out (its section .arena), so that
     a program whose buffers would reach into the stack does not link. */
  .arena (NOLOAD) : {
    __arena_start = .;
    KEEP(*(.arena))
    __arena_end = .;
  }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(__bss_end <= __stack_limit, "the program's code and data do not leave room for its stack")
ASSERT(__arena_end <= __stack_limit, "the program's buffers do not leave room for its stack")
ASSERT(__file_end <= 0xFF00, "a .COM file holds at most 65280 bytes")
