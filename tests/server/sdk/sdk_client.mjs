// Sends what an assistant built on the official openai SDK sends, through the proxy at <base-url>:
//
//   node sdk_client.mjs <base-url>
//
// The scenarios run one after another, each with the SDK's own calls. The SDK's fetch is wrapped to
// keep the body of every request it sends. At the end one JSON line is printed:
//   {"sent": [<request body>, ...], "results": {<scenario>: <what the SDK made of the answer>}, "error": null}
// with "error" naming the first scenario that failed, and how.
import OpenAI from 'openai';

const [baseURL] = process.argv.slice(2);
const sent = [];
const client = new OpenAI({
  baseURL,
  apiKey: 'sk-sdk-test',
  maxRetries: 0,
  fetch: (url, init) => {
    sent.push(init.body);
    return fetch(url, init);
  },
});
const model = 'gpt-sdk';
const results = {};

const tools = [{
  type: 'function',
  function: {
    name: 'read_file',
    description: 'Reads a file of the workspace',
    parameters: {
      type: 'object',
      properties: { path: { type: 'string', description: 'Relative path' } },
      required: ['path'],
      additionalProperties: false,
    },
    strict: true,
  },
}];

const scenarios = {
  // The model asks for a tool; the SDK's own returned message goes back with the tool's answer.
  async tool_round_trip() {
    const question = { role: 'user', content: 'Why does src/main.cpp crash on start?' };
    const first = await client.chat.completions.create({
      model, messages: [question], tools, tool_choice: 'auto', parallel_tool_calls: false,
    });
    const call = first.choices[0].message;
    const second = await client.chat.completions.create({
      model,
      messages: [question, call, { role: 'tool', tool_call_id: call.tool_calls[0].id, content: 'int main() { return *p; }' }],
      tools,
      parallel_tool_calls: false,
    });
    return { tool_call: call.tool_calls[0].function.name, answer: second.choices[0].message.content };
  },
  async json_mode() {
    const answer = await client.chat.completions.create({
      model,
      messages: [
        { role: 'developer', content: 'Answer in JSON.' },
        { role: 'user', content: 'Why does the build fail with a linker error?' },
      ],
      response_format: { type: 'json_object' },
      max_completion_tokens: 200,
      seed: 7,
      stop: '\n\n',
    });
    return answer.choices[0].message.content;
  },
  async structured_output() {
    const answer = await client.chat.completions.create({
      model,
      messages: [{ role: 'user', content: 'Explain the design of the retry logic.' }],
      response_format: {
        type: 'json_schema',
        json_schema: {
          name: 'design_note',
          strict: true,
          schema: {
            type: 'object',
            properties: { summary: { type: 'string' }, risks: { type: 'array', items: { type: 'string' } } },
            required: ['summary', 'risks'],
            additionalProperties: false,
          },
        },
      },
      max_completion_tokens: 300,
      reasoning_effort: 'low',
      user: 'dev-7',
      metadata: { task: 'review' },
      temperature: 0.2,
    });
    return answer.choices[0].message.content;
  },
  async image_question() {
    const answer = await client.chat.completions.create({
      model,
      messages: [{
        role: 'user',
        content: [
          { type: 'text', text: 'Why is this dialog rendered off screen?' },
          { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', detail: 'low' } },
        ],
      }],
      max_completion_tokens: 100,
    });
    return answer.choices[0].message.content;
  },
  async stream_with_usage() {
    const stream = await client.chat.completions.create({
      model,
      messages: [{ role: 'user', content: 'Why is the cache slow?' }],
      stream: true,
      stream_options: { include_usage: true },
      parallel_tool_calls: false,
      max_completion_tokens: 50,
    });
    let text = '';
    let usage = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    return { text, usage };
  },
};

let error = null;
for (const [name, run] of Object.entries(scenarios)) {
  try {
    results[name] = await run();
  } catch (failure) {
    error = `${name}: ${failure}`;
    break;
  }
}
console.log(JSON.stringify({ sent, results, error }));
