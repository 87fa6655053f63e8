/* The speech clip, 16-bit little-endian samples, as read-only data of the image. */
    .section .rodata.speech_clip, "a"
    .balign 4
    .global speech_clip
    .global speech_clip_end
speech_clip:
    .incbin SPEECH_CLIP_FILE
speech_clip_end:
