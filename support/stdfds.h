// The three standard descriptors at start-up.
#pragma once

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// the program opens anything, so that no file it opens can take their place
// and receive its messages. The stand-in is opened in the direction its
// stream is not used in (standard input for writing, the two outputs for
// reading), so that using it fails with EBADF, as a closed descriptor does:
// output meant for a closed standard output still counts as lost.
void standard_descriptors_reserve();
