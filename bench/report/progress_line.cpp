/*
 * Builds the progress text from the frame count, the elapsed time and the run's limits in
 * m_options. On a terminal the text is drawn as the console's status line; when piped it is
 * printed as a plain line. Show serves the decode loop, ShowPhase serves phases before it, and
 * Close ends the status line.
 */
#include "bench/report/progress_line.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "bench/report/number_text.h"
#include "platform/console.h"

void ProgressLine::Show(uint64_t frames, double elapsed)
{
    if (m_options.quiet)
        return;
    std::string text = "Decoded " + std::to_string(frames);
    if (m_options.frames != 0)
    {
        // The count is clamped, so 1,005 frames of 1,000 show 100% and not 101%.
        double share = 100.0 * static_cast<double>(std::min(frames, m_options.frames))
            / static_cast<double>(m_options.frames);
        text += "/" + std::to_string(m_options.frames) + " frames (" + Fixed(share, 0) + "%)";
    }
    else if (m_options.seconds > 0)
        text += " frames (" + Fixed(std::min(100.0, 100.0 * elapsed / m_options.seconds), 0) + "% of "
            + Shortest(m_options.seconds) + "s)";
    else
        text += " frames";
    const double fps = Fps(frames, elapsed);
    text += " - " + Fixed(fps, 2) + " fps";
    // For example, 120 fps over 4 channels of a 25 fps stream gives 120 / (25 × 4) = 1.2x real
    // time per channel.
    if (m_streamRate > 0 && m_channels > 0)
        text += " (" + Fixed(fps / (m_streamRate * static_cast<double>(m_channels)), 1) + "x real time"
            + (m_channels > 1 ? " per channel)" : ")");

    // On a terminal the line is rewritten in place, and the console ends it
    // before a line from the worker can land inside it.
    if (m_terminal)
        platform::ShowStatusLine(text);
    else
        std::cout << text << '\n' << std::flush;
}

void ProgressLine::ShowPhase(const std::string& what, uint64_t pictures, uint64_t of, double elapsed)
{
    // Piped output gets no phase lines, only the loop's.
    if (m_options.quiet || !m_terminal)
        return;
    std::string text = what + ": " + std::to_string(pictures);
    if (of != 0)
        text += "/" + std::to_string(of) + " pictures ("
            + Fixed(100.0 * static_cast<double>(std::min(pictures, of)) / static_cast<double>(of), 0) + "%)";
    else
        text += " pictures";
    platform::ShowStatusLine(text + " - " + Fixed(Fps(pictures, elapsed), 2) + " fps");
}

void ProgressLine::Close()
{
    if (m_terminal)
        platform::EndStatusLine();
}
